// A real NTFS volume for a test: an image made with mkntfs, mounted by ntfs-3g in the
// foreground (no_detach), so that an unmount can wait for the driver to finish writing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

class NtfsVolume {
 public:
  NtfsVolume() = default;
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;
  ~NtfsVolume() { Unmount(); }

  // Makes and mounts the volume inside folder (which the caller owns and removes
  // after the volume). Empty on success, else why there is no volume.
  std::string Create(const std::string& folder) {
    if (geteuid() != 0) return "needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    image_ = folder + "/v.img";
    root_ = folder + "/mnt";
    if (mkdir(root_.c_str(), 0755) != 0) return "cannot make the mount folder";
    const std::string make = "truncate -s 64M '" + image_ + "' && PATH=$PATH:/usr/sbin:/sbin mkntfs -F -Q -q -c 4096 '" +
                             image_ + "' >/dev/null 2>&1";
    if (system(make.c_str()) != 0) return "mkntfs is missing or failed";
    return Mount(false) ? "" : "ntfs-3g is missing or did not mount";
  }

  bool Remount(bool readOnly = false) {
    Unmount();
    return Mount(readOnly);
  }

  void Unmount() {
    if (pid_ <= 0) return;
    const std::string command = "umount '" + root_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "umount " << root_ << " failed";
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& root() const { return root_; }
  const std::string& image() const { return image_; }
  std::string operator/(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  bool Mount(bool readOnly) {
    struct stat before;
    if (stat(root_.c_str(), &before) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      const char* options = readOnly ? "ro,no_detach,streams_interface=xattr" : "no_detach,streams_interface=xattr";
      execlp("ntfs-3g", "ntfs-3g", "-o", options, image_.c_str(), root_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      struct stat now;
      if (stat(root_.c_str(), &now) == 0 && now.st_dev != before.st_dev) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::string image_;
  std::string root_;
  pid_t pid_ = -1;
};
