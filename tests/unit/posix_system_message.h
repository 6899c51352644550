// A system message as FormatMessageW writes it into a buffer of a given size, for the
// tests of the messages and of FormatMessageW itself.
#pragma once

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "win32_posix.h"

inline std::wstring Message(DWORD code, DWORD size = 256) {
  std::vector<wchar_t> buffer(size + 1, L'#');
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 buffer.data(), size, nullptr);
  EXPECT_EQ(n, std::wcslen(buffer.data())) << code;
  return std::wstring(buffer.data(), n);
}
