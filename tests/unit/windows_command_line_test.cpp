// A Windows command line split as the user meant it (windows_command_line.cpp); pure rules,
// run on both platforms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_command_line.h"

namespace {

struct SplitCase {
  const wchar_t* commandLine;
  std::vector<std::wstring> arguments;
};

TEST(WindowsCommandLineTest, QuotesNeverEndUpInAnArgument) {
  const SplitCase cases[] = {
      {L"dirometer", {L"dirometer"}},
      {L"dirometer  -s:1\tD:\\Daten ", {L"dirometer", L"-s:1", L"D:\\Daten"}},
      {L"\"C:\\Program Files\\dirometer.exe\" -q", {L"C:\\Program Files\\dirometer.exe", L"-q"}},
      {L"dirometer \"D:\\Meine Daten\" -a", {L"dirometer", L"D:\\Meine Daten", L"-a"}},
      // A quoted folder with its last backslash, as PowerShell passes a completed 'D:\Daten\'.
      {L"dirometer \"D:\\Daten\\\"", {L"dirometer", L"D:\\Daten\\"}},
      {L"dirometer \"D:\\Daten\\\" -q", {L"dirometer", L"D:\\Daten\\", L"-q"}},
      {L"dirometer \"D:\\Meine Daten\\\" \"E:\\Andere Daten\\\" -s:2",
       {L"dirometer", L"D:\\Meine Daten\\", L"E:\\Andere Daten\\", L"-s:2"}},
      // Two backslashes before a quote are one, as the runtime reads them.
      {L"dirometer \"D:\\Daten\\\\\" -q", {L"dirometer", L"D:\\Daten\\", L"-q"}},
      {L"dirometer \"D:\\\\\\\" x", {L"dirometer", L"D:\\\\", L"x"}},
      // Backslashes elsewhere stand as they are; a share keeps its two.
      {L"dirometer \\\\server\\share\\ C:\\a\\\\b", {L"dirometer", L"\\\\server\\share\\", L"C:\\a\\\\b"}},
      {L"dirometer D:\\\"Meine Daten\"\\x", {L"dirometer", L"D:\\Meine Daten\\x"}},
      {L"dirometer \"\" -n", {L"dirometer", L"", L"-n"}},
      {L"dirometer \"\"\"\" -n", {L"dirometer", L"", L"-n"}},
      {L"dirometer \"unclosed folder", {L"dirometer", L"unclosed folder"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(c.arguments, SplitWindowsCommandLine(c.commandLine)) << c.commandLine;
  EXPECT_TRUE(SplitWindowsCommandLine(nullptr).empty());
}

}  // namespace
