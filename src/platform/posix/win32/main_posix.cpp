// The POSIX entry: the arguments are bytes; the core takes wide strings.
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "text_codec.h"

int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv) {
  // Every folder on the way down holds its listing open, so a deep tree needs far more
  // descriptors than the usual soft limit of 1024: take what the hard limit allows.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Writable and zero-terminated: the core lower-cases option words in place.
  std::vector<std::vector<wchar_t>> storage;
  storage.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) {
    const std::wstring decoded = DecodeUtf8(argv[i], std::strlen(argv[i]));
    storage.emplace_back(decoded.begin(), decoded.end());
    storage.back().push_back(L'\0');
  }
  std::vector<wchar_t*> arguments;
  arguments.reserve(storage.size() + 1);
  for (std::vector<wchar_t>& argument : storage) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  return wmain(argc, arguments.data());
}
