// Version, modules and exported functions as a 64-bit process on Windows 10 sees them.
#include <cstring>

#include "win32_posix.h"

namespace {

constexpr DWORD kPlatformWin32Nt = 2;

// Distinct addresses that serve as module handles; nothing is ever read through them.
char programModule;
char kernel32Module;
char ntdllModule;

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 0x20) : c; }

bool EqualNoCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  return *a == *b;
}

// "name.dll", or "name" alone, since the loader adds ".dll" to a bare name.
bool IsModule(const wchar_t* given, const wchar_t* bare, const wchar_t* full) {
  return EqualNoCase(given, bare) || EqualNoCase(given, full);
}

struct Export {
  const char* name;
  FARPROC function;
};

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW information) {
  if (information == nullptr || information->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  information->dwMajorVersion = 10;
  information->dwMinorVersion = 0;
  information->dwBuildNumber = 19045;
  information->dwPlatformId = kPlatformWin32Nt;
  information->szCSDVersion[0] = L'\0';
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return &programModule;
  if (IsModule(moduleName, L"kernel32", L"kernel32.dll")) return &kernel32Module;
  if (IsModule(moduleName, L"ntdll", L"ntdll.dll")) return &ntdllModule;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // The WOW64 functions are absent, as in a 64-bit process: the walk needs no redirection.
  static const Export kKernel32[] = {
      {"FindFirstStreamW", reinterpret_cast<FARPROC>(&FindFirstStreamW)},
      {"FindNextStreamW", reinterpret_cast<FARPROC>(&FindNextStreamW)},
      {"FindClose", reinterpret_cast<FARPROC>(&FindClose)},
      {"GetFileInformationByHandleEx", reinterpret_cast<FARPROC>(&GetFileInformationByHandleEx)},
  };
  static const Export kNtdll[] = {
      {"NtQueryInformationFile", reinterpret_cast<FARPROC>(&NtQueryInformationFile)},
  };
  const Export* table = nullptr;
  size_t count = 0;
  if (module == &kernel32Module) {
    table = kKernel32;
    count = sizeof kKernel32 / sizeof kKernel32[0];
  } else if (module == &ntdllModule) {
    table = kNtdll;
    count = sizeof kNtdll / sizeof kNtdll[0];
  } else if (module != &programModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // A "name" below 0x10000 is an ordinal; no ordinals are exported here.
  if (reinterpret_cast<uintptr_t>(name) >= 0x10000) {
    for (size_t i = 0; i < count; ++i) {
      if (std::strcmp(table[i].name, name) == 0) return table[i].function;  // case matters, as on Windows
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
