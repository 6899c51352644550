// The forms of Windows paths (windows_paths.cpp): roots in every form, and the long-path
// prefix each form of full path takes. Pure rules, run on both platforms.
#include <gtest/gtest.h>

#include <string>

#include "windows_paths.h"

namespace {

const std::wstring kVolume = L"\\\\?\\Volume{3c5a2b1e-0000-0000-0000-100000000000}\\";

struct RootCase {
  std::wstring path;
  size_t rootLength;
  bool isRoot;
};

TEST(WindowsPathsTest, RootsInEveryForm) {
  const RootCase cases[] = {
      {L"C:\\", 3, true},
      {L"c:\\Daten", 3, false},
      {L"C:", 0, false},
      {L"C:Daten", 0, false},
      {L"Daten\\x", 0, false},
      {L"", 0, false},
      {L"\\", 0, false},
      {L"\\\\?\\C:\\", 7, true},
      {L"\\\\?\\Z:\\tmp\\x", 7, false},
      {L"\\\\?\\C:", 0, false},  // the volume device, not its root folder
      {L"\\\\.\\C:\\", 7, true},
      {L"\\\\.\\C:\\Daten", 7, false},
      {kVolume, kVolume.size(), true},
      {kVolume + L"Daten", kVolume.size(), false},
      {L"\\\\?\\unix\\", 9, true},
      {L"\\\\?\\unix\\tmp", 9, false},
      {L"\\\\?\\Volume{x}", 0, false},
      {L"\\\\server\\share", 14, true},
      {L"\\\\server\\share\\", 15, true},
      {L"\\\\server\\share\\Daten", 15, false},
      {L"\\\\server", 0, false},
      {L"\\\\server\\", 0, false},
      {L"\\\\?\\UNC\\server\\share", 20, true},
      {L"\\\\?\\UNC\\server\\share\\", 21, true},
      {L"\\\\?\\UNC\\server\\share\\Daten\\x", 21, false},
      {L"\\\\?\\UNC\\server", 0, false},
      {L"\\\\?\\UNC", 0, false},
      {L"\\\\.\\UNC\\server\\share\\", 21, true},
  };
  for (const RootCase& c : cases) {
    EXPECT_EQ(c.rootLength, WindowsRootLength(c.path.c_str())) << c.path;
    EXPECT_EQ(c.isRoot, IsWindowsRoot(c.path.c_str())) << c.path;
  }
  EXPECT_EQ(0u, WindowsRootLength(nullptr));
  EXPECT_FALSE(IsWindowsRoot(nullptr));
}

struct PrefixCase {
  std::wstring path;
  std::wstring longForm;  // the prefix in front of what it leaves of the path
};

TEST(WindowsPathsTest, LongPathPrefixOfEachForm) {
  const PrefixCase cases[] = {
      {L"C:\\Daten", L"\\\\?\\C:\\Daten"},
      {L"\\\\server\\share\\Daten", L"\\\\?\\UNC\\server\\share\\Daten"},
      // A device path names the same namespace: "\\?\UNC\.\Z:\..." would name a share.
      {L"\\\\.\\Z:\\tmp", L"\\\\?\\Z:\\tmp"},
      {L"\\\\.\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {kVolume + L"Daten", kVolume + L"Daten"},
      {L"\\\\?\\C:\\Daten", L"\\\\?\\C:\\Daten"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"Daten\\x", L"Daten\\x"},
      {L"", L""},
  };
  for (const PrefixCase& c : cases) {
    const LongPathPrefix prefix = LongPathPrefixFor(c.path.c_str());
    const std::wstring longForm =
        prefix.text == nullptr ? c.path : std::wstring(prefix.text, prefix.length) + c.path.substr(prefix.replaced);
    EXPECT_EQ(c.longForm, longForm) << c.path;
  }
  // Only the first characters decide.
  const wchar_t device[kLongPathPrefixDecidingLength] = {L'\\', L'\\', L'.', L'\\'};
  EXPECT_EQ(4u, LongPathPrefixFor(device).replaced);
}

}  // namespace
