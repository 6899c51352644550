// NTFS structures as they lie on the volume: the boot sector, a file record of the
// MFT (with its multi-sector fixups) and its attributes, the run list of a
// non-resident attribute and the attribute list. Pure functions, bytes in and facts out, so that a fuzzer can
// call them on any bytes; mft_reader.h takes the bytes from the volume.
// Every integer on the volume is little-endian; every offset is checked against
// the bytes given before it is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct NtfsGeometry {
  uint32_t clusterSize = 0;  // bytes
  uint32_t recordSize = 0;   // bytes of one MFT record
  uint64_t mftOffset = 0;    // byte offset of the MFT's first cluster on the volume
  uint64_t volumeSize = 0;   // bytes the volume holds, as its sector count gives them
};

// False unless the bytes (at least 512) are an NTFS boot sector with sizes that make sense.
bool ParseNtfsBootSector(const uint8_t* bytes, size_t size, NtfsGeometry* geometry);

// A run of clusters: `length` clusters from virtual cluster `vcn` of the attribute
// at logical cluster `lcn` of the volume, or nowhere (lcn -1) for a sparse run.
struct NtfsExtent {
  uint64_t vcn = 0;
  uint64_t length = 0;
  int64_t lcn = -1;
};

// Decodes a run list (mapping pairs) that starts at virtual cluster firstVcn.
// False for a list that runs past the bytes or leads off the volume's numbers.
bool DecodeRunList(const uint8_t* bytes, size_t size, uint64_t firstVcn, std::vector<NtfsExtent>* extents);

// Namespaces of a $FILE_NAME attribute.
constexpr uint8_t kNtfsNamePosix = 0;
constexpr uint8_t kNtfsNameWin32 = 1;
constexpr uint8_t kNtfsNameDos = 2;
constexpr uint8_t kNtfsNameWin32AndDos = 3;

// Flags of an attribute's header.
constexpr uint16_t kNtfsAttributeCompressed = 0x0001;
constexpr uint16_t kNtfsAttributeSparse = 0x8000;

struct NtfsDataAttribute {
  std::u16string name;  // empty for the unnamed stream
  bool resident = false;
  uint16_t flags = 0;      // kNtfsAttributeCompressed, kNtfsAttributeSparse
  uint64_t lowestVcn = 0;  // of this piece; a stream split over records has several
  uint64_t dataSize = 0;   // the stream's size; given by the piece that starts at VCN 0
  // Bytes of clusters the stream holds, and of those a compressed or sparse stream really
  // uses; both given by the piece that starts at VCN 0, 0 for a resident stream.
  uint64_t allocatedSize = 0;
  uint64_t compressedSize = 0;
  std::vector<NtfsExtent> runs;
};

// Flags of a file record's header.
constexpr uint16_t kMftRecordInUse = 0x0001;
constexpr uint16_t kMftRecordFolder = 0x0002;

// A reference to a file record: its number in the low 48 bits, the record's sequence
// number (counting its reuses) in the high 16.
constexpr uint64_t kNtfsRecordNumberMask = 0x0000FFFFFFFFFFFFULL;
inline uint64_t NtfsRecordNumber(uint64_t reference) { return reference & kNtfsRecordNumberMask; }
inline uint16_t NtfsSequenceNumber(uint64_t reference) { return static_cast<uint16_t>(reference >> 48); }

// Attribute types.
constexpr uint32_t kNtfsStandardInformation = 0x10;
constexpr uint32_t kNtfsAttributeList = 0x20;
constexpr uint32_t kNtfsFileName = 0x30;
constexpr uint32_t kNtfsObjectId = 0x40;
constexpr uint32_t kNtfsData = 0x80;
constexpr uint32_t kNtfsIndexRoot = 0x90;
constexpr uint32_t kNtfsIndexAllocation = 0xA0;
constexpr uint32_t kNtfsBitmap = 0xB0;
constexpr uint32_t kNtfsReparsePoint = 0xC0;

struct MftRecordHeader {
  uint16_t sequence = 0;
  uint16_t flags = 0;           // kMftRecordInUse, kMftRecordFolder
  uint16_t linkCount = 0;       // names of the file, a separate DOS name included
  uint64_t baseReference = 0;   // 0 in a base record; else the record it extends
  bool hasRecordNumber = false;
  uint32_t recordNumber = 0;    // as the record states it (NTFS 3.1 and later)
};

// One attribute of a record. A resident one's value points into the record's bytes.
struct NtfsAttribute {
  uint32_t type = 0;
  uint16_t flags = 0;  // kNtfsAttributeCompressed, kNtfsAttributeSparse
  uint16_t id = 0;
  std::u16string name;
  bool resident = true;
  const uint8_t* value = nullptr;
  size_t valueLength = 0;
  uint64_t lowestVcn = 0;  // of a non-resident piece; the sizes stand in the piece at VCN 0
  uint64_t allocatedSize = 0;
  uint64_t dataSize = 0;
  uint64_t compressedSize = 0;  // only a compressed or sparse stream's header holds it
  std::vector<NtfsExtent> runs;
};

// The header of a file record whose fixups are applied; false unless it is one.
bool ParseMftRecordHeader(const uint8_t* record, size_t size, MftRecordHeader* header);

// Applies the fixups of a file record in place and parses its header and attributes.
// False unless every attribute lies within the record; a record not in use is parsed
// as well (its flags tell).
bool ParseMftAttributes(uint8_t* record, size_t size, MftRecordHeader* header, std::vector<NtfsAttribute>* attributes);

struct MftRecordFacts {
  uint64_t baseRecord = 0;     // 0 in a base record; else the record it extends
  bool hasRecordNumber = false;
  uint32_t recordNumber = 0;   // as the record states it (NTFS 3.1 and later)
  uint16_t linkCount = 0;      // names of the file, a separate DOS name included
  std::vector<uint8_t> nameSpaces;  // one entry per $FILE_NAME attribute
  std::vector<NtfsDataAttribute> data;
  bool hasAttributeList = false;
  bool attributeListResident = false;
  std::vector<uint8_t> attributeList;          // its value, when resident
  uint64_t attributeListSize = 0;              // its size, when not
  std::vector<NtfsExtent> attributeListRuns;   // its clusters, when not
};

// Parses one MFT record (applying its fixups to the copy given). False unless it is
// a file record in use whose attributes all lie within it.
bool ParseMftRecord(std::vector<uint8_t> record, MftRecordFacts* facts);

// Bounds that no sound volume reaches, so that damaged numbers cannot make a reader
// read without end.
constexpr uint64_t kNtfsMaxAttributeListSize = 1 << 20;
constexpr size_t kNtfsMaxExtensionRecords = 4096;

// An entry of an attribute list: where a file's attribute (or a piece of it) lies.
struct NtfsAttributeListEntry {
  uint32_t type = 0;
  std::u16string name;
  uint64_t lowestVcn = 0;
  uint64_t record = 0;  // the reference of the record that holds it
  uint16_t id = 0;
};

// The entries of an attribute list's value. False for an entry that runs past the
// bytes or whose name does.
bool ParseAttributeListEntries(const uint8_t* bytes, size_t size, std::vector<NtfsAttributeListEntry>* entries);

// The MFT records that an attribute list names, each once, in the order first named.
// False for a list whose entries run past the bytes.
bool ParseAttributeList(const uint8_t* bytes, size_t size, std::vector<uint64_t>* records);
