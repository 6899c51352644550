// FormatMessageW: the caller's buffer and flags.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "posix_system_message.h"
#include "win32_posix.h"

namespace {

// The buffer has 8 elements but the call is told 7, so the untouched last '#' shows that nothing
// was written past the given size.
TEST(PosixMessages, TooSmallBufferGivesEmptyTextAndZero) {
  wchar_t buffer[8];
  std::wmemset(buffer, L'#', 8);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4390, 0, buffer, 7, nullptr), 0u);
  EXPECT_EQ(buffer[0], L'\0');
  EXPECT_EQ(buffer[7], L'#');
  // Exactly enough room: text plus terminator.
  const std::wstring full = Message(38);
  // One element for the terminator and one guard behind it; the returned length leaves the
  // terminator out.
  std::vector<wchar_t> exact(full.size() + 2, L'#');
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 38, 0, exact.data(),
                           static_cast<DWORD>(full.size() + 1), nullptr),
            full.size());
  EXPECT_EQ(exact[full.size() + 1], L'#');
  // With no source flag there is no text to look up.
  EXPECT_EQ(FormatMessageW(0, nullptr, 2, 0, buffer, 8, nullptr), 0u);
}

}  // namespace
