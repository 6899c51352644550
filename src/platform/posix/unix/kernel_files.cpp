#include "kernel_files.h"

#include <fstream>
#include <sstream>

std::string ReadKernelFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ReadMountinfo() { return ReadKernelFile("/proc/self/mountinfo"); }
