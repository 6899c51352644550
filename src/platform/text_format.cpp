// The formatter of every line, with wsprintfW's meaning of the conversions: %s is a wide
// string and %c a wide character, "l" means 32 bits, I64 means 64 bits. glibc's swprintf
// reads %s as a narrow string, and Windows' own wsprintfW stops at 1024 characters, so
// neither sees these formats. Pure: it touches nothing but the buffer it is given.
#include "text_format.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

struct Field {
  bool left = false;     // '-'
  bool zero = false;     // '0'
  bool alternate = false;  // '#': 0x prefix for hexadecimal
  unsigned width = 0;
  bool hasPrecision = false;
  unsigned precision = 0;
};

// Counts every character of the text; stores those that fit before the terminator.
class Writer {
 public:
  Writer(wchar_t* out, size_t capacity) : out_(out), capacity_(out == nullptr ? 0 : capacity) {}
  void Put(wchar_t c) {
    if (count_ + 1 < capacity_) out_[count_] = c;
    ++count_;
  }
  // As Put of each character, at once.
  void Put(const wchar_t* text, size_t length) {
    if (count_ + 1 < capacity_) {
      const size_t room = capacity_ - 1 - count_;
      wmemcpy(out_ + count_, text, length < room ? length : room);
    }
    count_ += length;
  }
  void Pad(wchar_t c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  size_t Finish() {
    if (capacity_ != 0) out_[count_ < capacity_ ? count_ : capacity_ - 1] = L'\0';
    return count_;
  }

 private:
  wchar_t* out_;
  size_t capacity_;
  size_t count_ = 0;
};

// Text with width and justification; zero padding applies to numbers only.
void PutPadded(Writer* w, const Field& field, const wchar_t* text, size_t length) {
  const size_t pad = field.width > length ? field.width - length : 0;
  if (!field.left) w->Pad(L' ', pad);
  w->Put(text, length);
  if (field.left) w->Pad(L' ', pad);
}

void PutNumber(Writer* w, const Field& field, uint64_t magnitude, bool negative, unsigned base, bool upper) {
  wchar_t digits[32];
  size_t count = 0;
  const wchar_t* set = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  while (magnitude != 0) {
    digits[count++] = set[magnitude % base];
    magnitude /= base;
  }
  // At least one digit, or as many as the precision asks for (".0" with 0 prints none).
  const size_t minDigits = field.hasPrecision ? field.precision : 1;
  const size_t zeros = minDigits > count ? minDigits - count : 0;
  std::wstring prefix;
  if (negative) prefix = L"-";
  if (field.alternate && base == 16 && count != 0) prefix += upper ? L"0X" : L"0x";
  const size_t length = prefix.size() + zeros + count;
  const size_t pad = field.width > length ? field.width - length : 0;
  if (!field.left && !(field.zero && !field.hasPrecision)) w->Pad(L' ', pad);
  w->Put(prefix.data(), prefix.size());
  if (!field.left && field.zero && !field.hasPrecision) w->Pad(L'0', pad);
  w->Pad(L'0', zeros);
  while (count > 0) w->Put(digits[--count]);
  if (field.left) w->Pad(L' ', pad);
}

unsigned ReadNumber(const wchar_t** p) {
  unsigned value = 0;
  while (**p >= L'0' && **p <= L'9') {
    const unsigned digit = static_cast<unsigned>(**p - L'0');
    if (value < 100000000u) value = value * 10 + digit;  // absurd widths are capped
    ++*p;
  }
  return value;
}

// A narrow string without a decoder: each byte is one character (Latin-1).
std::wstring BytesAsCharacters(const char* text) {
  std::wstring wide;
  for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  return wide;
}

}  // namespace

size_t FormatWideText(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args,
                      NarrowDecoder decodeNarrow, ArgumentShown showArgument) {
  Writer w(buffer, capacity);
  if (format == nullptr) return w.Finish();
  va_list ap;
  va_copy(ap, args);
  const wchar_t* p = format;
  while (*p != L'\0') {
    if (*p != L'%') {
      w.Put(*p++);
      continue;
    }
    const wchar_t* start = p++;
    if (*p == L'%') {
      w.Put(L'%');
      ++p;
      continue;
    }
    Field field;
    for (;; ++p) {
      if (*p == L'-') {
        field.left = true;
      } else if (*p == L'0') {
        field.zero = true;
      } else if (*p == L'#') {
        field.alternate = true;
      } else {
        break;
      }
    }
    field.width = ReadNumber(&p);
    if (*p == L'.') {
      ++p;
      field.hasPrecision = true;
      field.precision = ReadNumber(&p);
    }
    enum class Size { Default, Short, Long, Wide64 } size = Size::Default;
    if (*p == L'l') {
      size = Size::Long;
      ++p;
    } else if (*p == L'h') {
      size = Size::Short;
      ++p;
    } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
      size = Size::Wide64;
      p += 3;
    } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
      size = Size::Long;
      p += 3;
    }
    const wchar_t conversion = *p;
    switch (conversion) {
      case L'd':
      case L'i': {
        int64_t value = size == Size::Wide64 ? va_arg(ap, int64_t) : va_arg(ap, int);
        if (size == Size::Short) value = static_cast<int16_t>(value);
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        PutNumber(&w, field, magnitude, value < 0, 10, false);
        break;
      }
      case L'u':
      case L'x':
      case L'X': {
        uint64_t value = size == Size::Wide64 ? va_arg(ap, uint64_t) : va_arg(ap, unsigned int);
        if (size == Size::Short) value = static_cast<uint16_t>(value);
        PutNumber(&w, field, value, false, conversion == L'u' ? 10 : 16, conversion == L'X');
        break;
      }
      case L'c':
      case L'C': {
        const int value = va_arg(ap, int);
        // %c is a wide character; %hc and %C take a narrow one, as in wsprintfW.
        wchar_t ch = static_cast<wchar_t>(value);
        if (conversion == L'C' || size == Size::Short) {
          const char narrow[2] = {static_cast<char>(value), '\0'};
          const std::wstring decoded = decodeNarrow != nullptr ? decodeNarrow(narrow) : BytesAsCharacters(narrow);
          ch = decoded.empty() ? (narrow[0] == '\0' ? L'\0' : L'?') : decoded[0];
        }
        PutPadded(&w, field, &ch, 1);
        break;
      }
      case L's':
      case L'S': {
        // %s is a wide string; %hs and %S take a narrow one, as in wsprintfW.
        std::wstring narrowDecoded;
        const wchar_t* text;
        if (conversion == L'S' || size == Size::Short) {
          const char* narrow = va_arg(ap, const char*);
          if (narrow != nullptr) narrowDecoded = decodeNarrow != nullptr ? decodeNarrow(narrow) : BytesAsCharacters(narrow);
          text = narrow == nullptr ? L"(null)" : narrowDecoded.c_str();
        } else {
          text = va_arg(ap, const wchar_t*);
          if (text == nullptr) text = L"(null)";
        }
        // Never read beyond the precision: the text need not be terminated within it.
        size_t length = 0;
        while ((!field.hasPrecision || length < field.precision) && text[length] != L'\0') ++length;
        if (showArgument != nullptr) {
          const std::wstring shown = showArgument(text, length);
          PutPadded(&w, field, shown.c_str(), shown.size());
          break;
        }
        PutPadded(&w, field, text, length);
        break;
      }
      default:
        // Unknown conversion: copied as written, and no argument is taken.
        if (conversion == L'\0') {
          w.Put(start, static_cast<size_t>(p - start));
          continue;
        }
        w.Put(start, static_cast<size_t>(p - start) + 1);
        break;
    }
    ++p;
  }
  va_end(ap);
  return w.Finish();
}
