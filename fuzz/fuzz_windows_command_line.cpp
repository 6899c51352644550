// SplitWindowsCommandLine over any command line (the input as UTF-16LE code units), and the
// Windows path rules over each argument it gives: the text that a Windows user types.
#include <cstdint>
#include <string>
#include <vector>

#include "windows_command_line.h"
#include "windows_paths.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::wstring commandLine;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const wchar_t unit = static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8);
    // The command line ends at its terminator.
    if (unit == 0) break;
    commandLine += unit;
  }
  const std::vector<std::wstring> arguments = SplitWindowsCommandLine(commandLine.c_str());
  Check(!arguments.empty(), "the program's name is always there");
  size_t characters = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    Check(argument.find(L'"') == std::wstring::npos, "no argument holds a quote");
    if (i > 0) characters += argument.size();
    const size_t rootLength = WindowsRootLength(argument.c_str());
    Check(rootLength <= argument.size(), "a root lies within its path");
    Check(!IsWindowsRoot(argument.c_str()) || rootLength == argument.size(), "a root is its whole path");
    wchar_t start[kLongPathPrefixDecidingLength] = {};
    for (size_t k = 0; k < kLongPathPrefixDecidingLength && k < argument.size(); ++k) start[k] = argument[k];
    const LongPathPrefix prefix = LongPathPrefixFor(start);
    Check(prefix.text == nullptr || (prefix.replaced <= argument.size() && prefix.replaced <= prefix.length),
          "a prefix replaces no more than the path holds");
  }
  // Backslashes before a quote are never more than were typed.
  Check(characters <= commandLine.size(), "the arguments hold no more than the command line");
  return 0;
}
