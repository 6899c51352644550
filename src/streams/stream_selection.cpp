/*
 * Fills one table with either the emulation's functions or addresses looked up in Kernel32, so
 * callers use both alike.
 */
#include "streams/stream_emulation.h"
#include "streams/stream_functions.h"

StreamFunctions SelectStreamFunctions(DWORD osMajorVersion) {
  StreamFunctions functions;
  if (osMajorVersion < 6) {
    functions.findFirstStream = EmuFindFirstStream;
    functions.findNextStream = EmuFindNextStream;
    functions.findStreamClose = EmuFindStreamClose;
    return functions;
  }
  // GetModuleHandleW adds no reference, so there is nothing to free.
  HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
  // The casts go through a generic function pointer, as the looked-up addresses come untyped.
  functions.findFirstStream =
      reinterpret_cast<FindFirstStreamFunction>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "FindFirstStreamW")));
  functions.findNextStream =
      reinterpret_cast<FindNextStreamFunction>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "FindNextStreamW")));
  // Windows closes stream searches with the ordinary FindClose; there is no separate stream
  // version.
  functions.findStreamClose =
      reinterpret_cast<FindStreamCloseFunction>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "FindClose")));
  return functions;
}
