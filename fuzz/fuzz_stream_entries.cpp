// TakeStreamEntry over a raw native stream list: the input is what the query returned.
// The bytes of the search buffer past the returned ones are poisoned, so that a read
// beyond validBytes is caught although it stays inside the buffer.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "streams/stream_emulation.h"

#include "fuzz_check.h"

namespace {

constexpr size_t kNameCapacity = sizeof(WIN32_FIND_STREAM_DATA::cStreamName) / sizeof(wchar_t);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const size_t length = size < kStreamListCapacity ? size : kStreamListCapacity;
  std::unique_ptr<StreamSearch> search(new StreamSearch);
  search->id = 4;
  search->cursor = -1;
  search->done = 0;
  search->validBytes = length;
  if (length != 0) memcpy(search->buffer, bytes, length);
  ASAN_POISON_MEMORY_REGION(search->buffer + length, kStreamListCapacity - length);

  WIN32_FIND_STREAM_DATA record;
  // Each entry starts at a later offset than the one before, so a list has at most
  // one entry per byte; one more call must report the end.
  bool ended = false;
  for (size_t call = 0; call <= length + 1; ++call) {
    wmemset(record.cStreamName, L'#', kNameCapacity);
    if (!TakeStreamEntry(search.get(), &record)) {
      ended = true;
      break;
    }
    Check(wcsnlen(record.cStreamName, kNameCapacity) < kNameCapacity, "stream name not terminated");
    Check(search->cursor >= 0 && static_cast<size_t>(search->cursor) <= length, "cursor beyond the list");
  }
  Check(ended, "the list does not end");
  Check(GetLastError() == ERROR_HANDLE_EOF, "end of the list without ERROR_HANDLE_EOF");
  // Once ended, a search stays ended.
  Check(!TakeStreamEntry(search.get(), &record), "an entry after the end");

  ASAN_UNPOISON_MEMORY_REGION(search->buffer + length, kStreamListCapacity - length);
  return 0;
}
