#include "windows_command_line.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> SplitWindowsCommandLine(const wchar_t* commandLine) {
  std::vector<std::wstring> arguments;
  if (commandLine == nullptr) return arguments;
  const wchar_t* p = commandLine;

  // The program's name knows no escapes.
  std::wstring program;
  bool quoted = false;
  for (; *p != 0 && (quoted || !IsBlank(*p)); ++p) {
    if (*p == L'"') {
      quoted = !quoted;
    } else {
      program += *p;
    }
  }
  arguments.push_back(program);

  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == 0) break;
    std::wstring argument;
    quoted = false;
    while (*p != 0 && (quoted || !IsBlank(*p))) {
      if (*p == L'\\') {
        size_t backslashes = 0;
        while (*p == L'\\') {
          ++backslashes;
          ++p;
        }
        // Before a quote the runtime halves them; the odd one it takes as an escape, and
        // here it is the backslash that the user typed.
        if (*p == L'"') backslashes = (backslashes + 1) / 2;
        argument.append(backslashes, L'\\');
        continue;
      }
      if (*p == L'"') {
        quoted = !quoted;
      } else {
        argument += *p;
      }
      ++p;
    }
    arguments.push_back(argument);
  }
  return arguments;
}
