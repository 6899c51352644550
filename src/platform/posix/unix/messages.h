// System message texts of FormatMessageW.
#pragma once

#include <locale.h>
#include <string>

#include "win32_posix.h"

// The system message for a code, ending with "\n": the C library's message in the
// locale for a code with an errno behind it, else our own text in the language the
// C library speaks in that locale (German or English).
std::wstring SystemMessageText(DWORD code, locale_t locale);
// The locale of the environment, made once and never installed, so that the process
// keeps its "C" conventions; "C" when the environment names one that is not installed.
locale_t MessageLocale();
