// The layer's wsprintfW. The input is read as a recipe: literal text, "%%" and
// conversions (%d %i %u %x %X %c %C %s %S with the size prefixes h, l, I32, I64,
// the flags - 0 #, widths and precisions), each with an argument of exactly the type
// that conversion takes, strings taken from the input. The output buffer is sized
// from an upper bound computed here, so a write past it is caught; the count
// returned must be the length written.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "win32.h"

#include "fuzz_check.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  bool Empty() const { return left_ == 0; }
  uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }
  uint32_t U32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return value;
  }
  uint64_t U64() {
    const uint64_t high = U32();
    return (high << 32) | U32();
  }
  // A non-zero wide character, mostly ASCII, sometimes any 22-bit value.
  wchar_t Character() {
    const uint8_t b = Byte();
    uint32_t c = b;
    if (b >= 0xC0) {
      const uint32_t middle = Byte();
      const uint32_t low = Byte();
      c = ((b & 0x3Fu) << 16) | (middle << 8) | low;
    }
    if (c == 0) c = L'.';
    return static_cast<wchar_t>(c);
  }

 private:
  const uint8_t* data_;
  size_t left_;
};

// The argument types the conversions take; each conversion below takes exactly one.
enum class Type { Int, Unsigned, Int64, Uint64, Wide, Narrow };
constexpr int kTypeCount = 6;

struct Conversion {
  const wchar_t* text;  // size prefix and conversion letter
  Type type;
  bool isString;
  bool isCharacter;
};

const Conversion kConversions[] = {
    {L"d", Type::Int, false, false},        {L"i", Type::Int, false, false},
    {L"ld", Type::Int, false, false},       {L"hd", Type::Int, false, false},
    {L"I32d", Type::Int, false, false},     {L"c", Type::Int, false, true},
    {L"lc", Type::Int, false, true},        {L"C", Type::Int, false, true},
    {L"hc", Type::Int, false, true},        {L"u", Type::Unsigned, false, false},
    {L"x", Type::Unsigned, false, false},   {L"X", Type::Unsigned, false, false},
    {L"lu", Type::Unsigned, false, false},  {L"lx", Type::Unsigned, false, false},
    {L"hu", Type::Unsigned, false, false},  {L"hx", Type::Unsigned, false, false},
    {L"I32x", Type::Unsigned, false, false}, {L"I64d", Type::Int64, false, false},
    {L"I64i", Type::Int64, false, false},   {L"I64u", Type::Uint64, false, false},
    {L"I64x", Type::Uint64, false, false},  {L"I64X", Type::Uint64, false, false},
    {L"s", Type::Wide, true, false},        {L"ls", Type::Wide, true, false},
    {L"S", Type::Narrow, true, false},      {L"hs", Type::Narrow, true, false},
};
constexpr size_t kConversionCount = sizeof(kConversions) / sizeof(kConversions[0]);

struct Argument {
  Type type = Type::Int;
  int i = 0;
  unsigned u = 0;
  int64_t l = 0;
  uint64_t ul = 0;
  const wchar_t* wide = nullptr;
  const char* narrow = nullptr;
};

template <typename T>
T Value(const Argument& a);
template <> int Value<int>(const Argument& a) { return a.i; }
template <> unsigned Value<unsigned>(const Argument& a) { return a.u; }
template <> int64_t Value<int64_t>(const Argument& a) { return a.l; }
template <> uint64_t Value<uint64_t>(const Argument& a) { return a.ul; }
template <> const wchar_t* Value<const wchar_t*>(const Argument& a) { return a.wide; }
template <> const char* Value<const char*>(const Argument& a) { return a.narrow; }

// Arguments of mixed types: the call is chosen at run time from all type sequences of
// up to kMaxMixed arguments, so every argument is passed with its own type.
constexpr size_t kMaxMixed = 4;

template <typename... A>
int CallMixed(const Argument* next, size_t left, wchar_t* out, const wchar_t* format, A... values) {
  if constexpr (sizeof...(A) == kMaxMixed) {
    return wsprintfW(out, format, values...);
  } else {
    if (left == 0) return wsprintfW(out, format, values...);
    switch (next->type) {
      case Type::Int: return CallMixed(next + 1, left - 1, out, format, values..., next->i);
      case Type::Unsigned: return CallMixed(next + 1, left - 1, out, format, values..., next->u);
      case Type::Int64: return CallMixed(next + 1, left - 1, out, format, values..., next->l);
      case Type::Uint64: return CallMixed(next + 1, left - 1, out, format, values..., next->ul);
      case Type::Wide: return CallMixed(next + 1, left - 1, out, format, values..., next->wide);
      case Type::Narrow: return CallMixed(next + 1, left - 1, out, format, values..., next->narrow);
    }
    abort();
  }
}

// Arguments all of one type: up to kMaxUniform conversions; arguments left over are
// passed and not read, which is allowed.
constexpr size_t kMaxUniform = 12;

template <typename T>
int CallUniform(const std::vector<Argument>& args, wchar_t* out, const wchar_t* format) {
  T v[kMaxUniform] = {};
  for (size_t k = 0; k < args.size() && k < kMaxUniform; ++k) v[k] = Value<T>(args[k]);
  return wsprintfW(out, format, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
}

void AppendNumber(std::wstring* format, unsigned value) { *format += std::to_wstring(value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Reader in(bytes, size);
  const uint8_t mode = in.Byte();
  const bool uniform = (mode & 1) != 0;
  const Type uniformType = static_cast<Type>((mode >> 1) % kTypeCount);
  const size_t maxArguments = uniform ? kMaxUniform : kMaxMixed;

  std::wstring format;
  std::vector<Argument> args;
  std::vector<std::unique_ptr<wchar_t[]>> wideStrings;
  std::vector<std::unique_ptr<char[]>> narrowStrings;
  size_t bound = 0;  // at most this many characters come out

  for (size_t piece = 0; piece < 64 && !in.Empty(); ++piece) {
    const uint8_t op = in.Byte() % 8;
    if (op < 2 || (op >= 3 && args.size() == maxArguments)) {
      const size_t n = in.Byte() % 16;
      for (size_t k = 0; k < n; ++k) {
        wchar_t c = in.Character();
        if (c == L'%') c = L'+';
        format.push_back(c);
      }
      bound += n;
      continue;
    }
    if (op == 2) {
      format += L"%%";
      bound += 1;
      continue;
    }
    // A conversion; in uniform mode one that takes the mode's type.
    const Conversion* conversion = &kConversions[in.Byte() % kConversionCount];
    if (uniform) {
      while (conversion->type != uniformType) {
        conversion = &kConversions[(conversion - kConversions + 1) % kConversionCount];
      }
    }
    const uint8_t flags = in.Byte();
    format += L'%';
    if (flags & 0x01) format += L'-';
    if (flags & 0x02) format += L'0';
    if (flags & 0x04) format += L'#';
    if (flags & 0x08) format += L'-';
    unsigned width = 0;
    if (flags & 0x10) {
      const unsigned low = in.Byte();
      const unsigned high = in.Byte() & 0x0Fu;
      width = low | (high << 8);  // up to 4095
      AppendNumber(&format, width);
    }
    bool hasPrecision = false;
    unsigned precision = 0;
    if (flags & 0x20) {
      hasPrecision = true;
      format += L'.';
      // "." alone means a precision of 0.
      if (flags & 0x40) {
        precision = in.Byte();
        AppendNumber(&format, precision);
      }
    }
    format += conversion->text;

    Argument a;
    a.type = conversion->type;
    size_t length;  // characters of the field before padding
    switch (conversion->type) {
      case Type::Int:
        a.i = static_cast<int>(in.U32());
        if (conversion->isCharacter && a.i == 0) a.i = 'z';
        if (conversion->isCharacter && (conversion->text[0] == L'C' || conversion->text[0] == L'h') &&
            static_cast<char>(a.i) == 0) {
          a.i = 'z';
        }
        length = conversion->isCharacter ? 1 : 2 + precision + 20;
        break;
      case Type::Unsigned:
        a.u = in.U32();
        length = 2 + precision + 20;
        break;
      case Type::Int64:
        a.l = static_cast<int64_t>(in.U64());
        length = 2 + precision + 20;
        break;
      case Type::Uint64:
        a.ul = in.U64();
        length = 2 + precision + 20;
        break;
      case Type::Wide: {
        const uint8_t shape = in.Byte();
        if (shape == 0xFF) {
          a.wide = nullptr;  // printed as "(null)"
          length = 6;
          break;
        }
        const size_t n = shape % 64;
        // With a precision below its length the text may end without a terminator:
        // no more than the precision may be read.
        const bool unterminated = hasPrecision && precision < n && (shape & 0x40);
        const size_t cells = unterminated ? precision : n + 1;
        std::unique_ptr<wchar_t[]> text(new wchar_t[cells == 0 ? 1 : cells]);
        for (size_t k = 0; k < n && k < cells; ++k) text[k] = in.Character();
        if (!unterminated) text[n] = L'\0';
        a.wide = text.get();
        wideStrings.push_back(std::move(text));
        length = n;
        break;
      }
      case Type::Narrow: {
        const uint8_t shape = in.Byte();
        if (shape == 0xFF) {
          a.narrow = nullptr;
          length = 6;
          break;
        }
        const size_t n = shape % 64;
        std::unique_ptr<char[]> text(new char[n + 1]);
        for (size_t k = 0; k < n; ++k) {
          const uint8_t b = in.Byte();
          text[k] = static_cast<char>(b == 0 ? 0x80 : b);
        }
        text[n] = '\0';
        a.narrow = text.get();
        narrowStrings.push_back(std::move(text));
        length = n;  // each byte decodes to at most one character
        break;
      }
    }
    bound += width > length ? width : length;
    args.push_back(a);
  }

  std::unique_ptr<wchar_t[]> formatCopy(new wchar_t[format.size() + 1]);
  wmemcpy(formatCopy.get(), format.c_str(), format.size() + 1);
  std::unique_ptr<wchar_t[]> out(new wchar_t[bound + 1]);
  wmemset(out.get(), L'#', bound + 1);

  int written;
  if (uniform) {
    switch (uniformType) {
      case Type::Int: written = CallUniform<int>(args, out.get(), formatCopy.get()); break;
      case Type::Unsigned: written = CallUniform<unsigned>(args, out.get(), formatCopy.get()); break;
      case Type::Int64: written = CallUniform<int64_t>(args, out.get(), formatCopy.get()); break;
      case Type::Uint64: written = CallUniform<uint64_t>(args, out.get(), formatCopy.get()); break;
      case Type::Wide: written = CallUniform<const wchar_t*>(args, out.get(), formatCopy.get()); break;
      case Type::Narrow: written = CallUniform<const char*>(args, out.get(), formatCopy.get()); break;
      default: abort();
    }
  } else {
    written = CallMixed(args.data(), args.size(), out.get(), formatCopy.get());
  }

#ifdef DIROMETER_FUZZ_TRACE
  setlocale(LC_ALL, "C.UTF-8");
  fprintf(stderr, "format: \"%ls\"\nbound %zu, count %d: \"%ls\"\n", format.c_str(), bound, written, out.get());
#endif
  Check(written >= 0, "negative count");
  Check(static_cast<size_t>(written) <= bound, "more characters than the bound");
  Check(out[written] == L'\0', "no terminator after the count");
  Check(wcslen(out.get()) == static_cast<size_t>(written), "count differs from the length written");
  return 0;
}
