// FormatMessageW for the system texts (messages.h).
#include "messages.h"
#include "win32_posix.h"

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
  (void)source;
  (void)languageId;  // the language comes from the environment
  (void)arguments;   // the system texts have no inserts
  constexpr DWORD kAllocateBuffer = 0x00000100;  // would hand back a buffer of ours: not offered
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & kAllocateBuffer) != 0 || buffer == nullptr ||
      size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring text = SystemMessageText(messageId, MessageLocale());
  if (text.size() + 1 > size) {
    buffer[0] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}
