// The fixture of the tests of the path and volume calls: a fresh folder under /tmp that a
// test works in and may mount file systems on; the current directory is restored. Outside any
// unnamed namespace, so that the tests of both files are one test suite with one fixture.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_test_files.h"

inline std::string Cwd() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// A fresh folder under /tmp that the test works in; the current directory is restored.
class PosixPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    oldCwd_ = Cwd();
  }
  void TearDown() override {
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldCwd_;
  }
  // Mounts a tmpfs on a new folder; false (with the reason) when that is not possible here.
  bool MountTmpfs(const std::string& where, std::string* why) {
    if (mkdir(where.c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "mkdir failed";
      return false;
    }
    if (mount("none", where.c_str(), "tmpfs", 0, "size=4m") != 0) {
      *why = std::string("mounting tmpfs needs root: ") + std::strerror(errno);
      return false;
    }
    temp_.NoteMount(where);
    return true;
  }
  TempFolder temp_{"posix_paths"};  // removed, its mounts detached, after TearDown went back
  std::string dir_;
  std::string oldCwd_;
};
