// The text files that the kernel makes (/proc, /sys), read whole.
#pragma once

#include <string>

// The file's text; empty when it cannot be read.
std::string ReadKernelFile(const std::string& path);
// The text of /proc/self/mountinfo (formats/mountinfo.h reads its lines).
std::string ReadMountinfo();
