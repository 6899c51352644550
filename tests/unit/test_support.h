// Small helpers for the unit tests: real temporary trees and wide text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>

#include "win32.h"

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("dirometer-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path Folder(const std::string& relative) const {
    fs::path path = root_ / relative;
    fs::create_directories(path);
    return path;
  }
  fs::path File(const std::string& relative, size_t size) const {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string bytes(size, 'x');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The path as the walker hands it to the hooks.
  std::wstring Wide(const std::string& relative = "") const {
    return relative.empty() ? root_.wstring() : (root_ / relative).make_preferred().wstring();
  }

 private:
  fs::path root_;
};

// The text in the console's OEM code page, as PrintConsole writes it to redirected output.
inline std::string OemText(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_OEMCP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::unique_ptr<char[]> bytes(new char[size]);
  if (WideCharToMultiByte(CP_OEMCP, 0, text.c_str(), -1, bytes.get(), size, nullptr, nullptr) != size) {
    return std::string();
  }
  return bytes.get();
}

}  // namespace test_support
