// Stream listing for systems without the stream functions: one native query of the
// stream list per search, entries handed out one at a time.
#pragma once

#include <cstdint>
#include <map>

#include "win32.h"

constexpr size_t kStreamListCapacity = 65536;

struct StreamSearch {
  LONG id;
  uint8_t buffer[kStreamListCapacity];
  // Bytes the query returned; no entry is read beyond them.
  size_t validBytes;
  // Offset of the entry to hand out next; -1 until the first entry is taken.
  long cursor;
  DWORD done;
};

// Process-wide state of the emulation.
extern LONG lastSearchId;
extern std::map<LONG, StreamSearch*> streamSearches;

HANDLE WINAPI EmuFindFirstStream(LPCWSTR path, STREAM_INFO_LEVELS infoLevel, LPVOID record, DWORD flags);
BOOL WINAPI EmuFindNextStream(HANDLE handle, LPVOID record);
BOOL WINAPI EmuFindStreamClose(HANDLE handle);

StreamSearch* LookupStreamSearch(LONG id);
int StartStreamSearch(LPCWSTR path, StreamSearch* search, WIN32_FIND_STREAM_DATA* record);
int TakeStreamEntry(StreamSearch* search, WIN32_FIND_STREAM_DATA* record);
