#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

TEST(SpinnerTest, EachMarkHundredTimesThenAroundAgain) {
  SpinnerOnlyCalculator calculator;
  if (calculator.console != nullptr) fclose(calculator.console);
  test_support::TempTree tree;
  const std::filesystem::path file = tree.root() / "console";
  FILE* capture = fopen(file.string().c_str(), "w");
  ASSERT_NE(nullptr, capture);
  calculator.console = capture;
  WIN32_FIND_DATAW record{};
  for (int i = 0; i < 401; ++i) calculator.OnFile(L"x", &record);
  EXPECT_EQ(401, calculator.counted);
  EXPECT_EQ(1, calculator.spinnerTick);

  fclose(capture);
  calculator.console = nullptr;
  std::ifstream in(file, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(802u, written.size());
  auto mark = [&](int file) { return written.substr(2 * (file - 1), 2); };
  EXPECT_EQ("-\r", mark(1));
  EXPECT_EQ("-\r", mark(100));
  EXPECT_EQ("\\\r", mark(101));
  EXPECT_EQ("|\r", mark(201));
  EXPECT_EQ("/\r", mark(400));
  EXPECT_EQ("-\r", mark(401));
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
