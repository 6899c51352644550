// Reparse buffers and object ids made from POSIX facts, bytes out from their inputs.
#include "reparse_data.h"

#include "little_endian.h"
#include "utf16.h"
#include "utf16_surrogates.h"
#include "win32_posix.h"

namespace {

// Lays out symlink and mount point reparse buffers through one shared builder, which shortens the
// names first and then derives every offset and length from what is left. Object ids are packed
// separately from two integers. The data length field leaves out these first 8 bytes.
const size_t kReparseHeaderSize = 8;  // tag, data length, reserved

// Both names shortened alike (never inside a surrogate pair) until the names,
// their terminators and the header fit the largest reparse buffer there is.
void FitNames(std::u16string* substitute, std::u16string* print, size_t headerSize, size_t terminators) {
  // Each unit takes two bytes. The header and terminators alone are far below the limit, so the
  // longer name is never empty when a unit is removed.
  while (headerSize + 2 * (substitute->size() + print->size() + terminators) > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    std::u16string* longer = substitute->size() >= print->size() ? substitute : print;
    longer->pop_back();
    // Removing a low surrogate would leave its high half alone at the end, so that goes too.
    if (!longer->empty() && IsHighSurrogate(longer->back())) longer->pop_back();
  }
}

std::vector<uint8_t> BuildNameBuffer(uint32_t tag, const std::wstring& substituteName, const std::wstring& printName,
                                     bool withFlags, uint32_t flags, bool terminated) {
  std::u16string substitute = ToUtf16(substituteName);
  std::u16string print = ToUtf16(printName);
  const size_t pathBufferAt = withFlags ? 20 : 16;
  const size_t terminator = terminated ? 1 : 0;
  // Must come before the offsets are computed; it also keeps every length within its 16-bit field.
  FitNames(&substitute, &print, pathBufferAt, 2 * terminator);

  const size_t substituteOffset = 0;
  // Offsets count bytes from the start of the path buffer, not of the whole buffer. With
  // terminators, names of 3 and 2 units put the print name at 8 and make 16 + 8 + 6 = 30 bytes in
  // all, so the data length is 22.
  const size_t printOffset = 2 * (substitute.size() + terminator);
  const size_t total = pathBufferAt + printOffset + 2 * (print.size() + terminator);
  // The zero fill supplies the reserved field and any terminators, which are not written below.
  std::vector<uint8_t> out(total, 0);
  WriteLittleEndian(&out[0], tag, 4);
  WriteLittleEndian(&out[4], total - kReparseHeaderSize, 2);
  WriteLittleEndian(&out[8], substituteOffset, 2);
  WriteLittleEndian(&out[10], 2 * substitute.size(), 2);
  WriteLittleEndian(&out[12], printOffset, 2);
  WriteLittleEndian(&out[14], 2 * print.size(), 2);
  if (withFlags) WriteLittleEndian(&out[16], flags, 4);
  for (size_t i = 0; i < substitute.size(); ++i) {
    WriteLittleEndian(&out[pathBufferAt + substituteOffset + 2 * i], substitute[i], 2);
  }
  for (size_t i = 0; i < print.size(); ++i) WriteLittleEndian(&out[pathBufferAt + printOffset + 2 * i], print[i], 2);
  return out;
}

}  // namespace

std::vector<uint8_t> BuildSymlinkReparseData(const std::wstring& substituteName, const std::wstring& printName,
                                             uint32_t flags) {
  return BuildNameBuffer(IO_REPARSE_TAG_SYMLINK, substituteName, printName, true, flags, false);
}

std::vector<uint8_t> BuildMountPointReparseData(const std::wstring& substituteName, const std::wstring& printName) {
  return BuildNameBuffer(IO_REPARSE_TAG_MOUNT_POINT, substituteName, printName, false, 0, true);
}

std::array<uint8_t, 16> ObjectIdFromDevIno(uint64_t device, uint64_t inode) {
  std::array<uint8_t, 16> id{};
  for (int i = 0; i < 8; ++i) {
    // The highest byte goes first: device 0x0801 leaves bytes 0 to 5 zero and puts 08 and 01 in
    // bytes 6 and 7.
    id[i] = static_cast<uint8_t>(device >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(inode >> (56 - 8 * i));
  }
  return id;
}
