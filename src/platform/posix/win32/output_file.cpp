// A file the program writes besides its report (the export of the walk).
#include <cstdio>

#include "error_codes.h"
#include "text_codec.h"
#include "win32_posix.h"

FILE* OpenOutputFile(LPCWSTR path) {
  FILE* file = std::fopen(EncodeUtf8(path).c_str(), "wb");
  if (file == nullptr) SetLastErrorFromErrno();
  return file;
}
