#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "test_support.h"

namespace {

// Counts nothing, so that only the spinner of OnFile is seen.
class SpinnerOnlyCalculator : public FolderSizeCalculator {
 public:
  int CountEntry(const wchar_t*, const void*, bool) override {
    ++counted;
    return 1;
  }
  int counted = 0;
};

// What the console received so far, read back from the file that stands for it.
std::string ConsoleText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SpinnerTest, EachMarkHundredFilesLongThenAroundAgain) {
  SpinnerOnlyCalculator calculator;
  if (calculator.console != nullptr) fclose(calculator.console);
  test_support::TempTree tree;
  const std::filesystem::path file = tree.root() / "console";
  FILE* capture = fopen(file.string().c_str(), "w");
  ASSERT_NE(nullptr, capture);
  calculator.console = capture;
  WIN32_FIND_DATAW record{};
  // The mark on the screen after each file: the last one written, which reached the file at once.
  std::string shown[402];
  for (int i = 1; i <= 401; ++i) {
    calculator.OnFile(L"x", &record);
    const std::string written = ConsoleText(file);
    ASSERT_GE(written.size(), 2u);
    shown[i] = written.substr(written.size() - 2);
  }
  EXPECT_EQ(401, calculator.counted);
  EXPECT_EQ(1, calculator.spinnerTick);
  EXPECT_EQ("-\r", shown[1]);
  EXPECT_EQ("-\r", shown[100]);
  EXPECT_EQ("\\\r", shown[101]);
  EXPECT_EQ("\\\r", shown[200]);
  EXPECT_EQ("|\r", shown[201]);
  EXPECT_EQ("/\r", shown[400]);
  EXPECT_EQ("-\r", shown[401]);
  // A mark is written only when it changes.
  EXPECT_EQ("-\r\\\r|\r/\r-\r", ConsoleText(file));

  fclose(capture);
  calculator.console = nullptr;
}

TEST(SpinnerTest, MarkShownAgainAfterAnyPrintedText) {
  SpinnerOnlyCalculator calculator;
  if (calculator.console != nullptr) fclose(calculator.console);
  test_support::TempTree tree;
  const std::filesystem::path file = tree.root() / "console";
  FILE* capture = fopen(file.string().c_str(), "w");
  ASSERT_NE(nullptr, capture);
  calculator.console = capture;
  WIN32_FIND_DATAW record{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  calculator.OnFile(L"x", &record);
  calculator.OnFile(L"x", &record);
  // A line in the same console lands on the mark's column: the next file shows the mark again.
  PrintConsole(L"Zeile\n");
  calculator.OnFile(L"x", &record);
  calculator.OnFile(L"x", &record);
  PrintError(L"Fehler\n");
  calculator.OnFile(L"x", &record);
  PrintPrompt("Text");
  calculator.OnFile(L"x", &record);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("-\r-\r-\r-\r", ConsoleText(file));

  fclose(capture);
  calculator.console = nullptr;
}

TEST(SpinnerTest, WithoutConsoleNothingIsWrittenAndEverythingCounts) {
  SpinnerOnlyCalculator calculator;
  if (calculator.console != nullptr) fclose(calculator.console);
  calculator.console = nullptr;
  WIN32_FIND_DATAW record{};
  EXPECT_EQ(1, calculator.OnFile(L"x", &record));
  EXPECT_EQ(1, calculator.counted);
}

TEST(CalculatorTest, FreshCalculatorReportsErrorsOnly) {
  FolderSizeCalculator calculator;
  EXPECT_EQ(static_cast<DWORD>(0x2), calculator.flags);
  EXPECT_EQ(0, calculator.subtotalDepth);
  EXPECT_EQ(100, calculator.spinnerDivisor);
  EXPECT_TRUE(calculator.roots.empty());
  EXPECT_TRUE(calculator.folderStack.empty());
}

}  // namespace
