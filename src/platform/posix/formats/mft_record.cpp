// The NTFS structures that the layer reads itself: boot sector, file record and its
// attributes, run list, attribute list.
#include "mft_record.h"

#include "little_endian.h"
#include "update_sequence.h"
#include "utf16.h"

#include <algorithm>
#include <cstring>

namespace {

// Stands where the next attribute's type would. ParseMftAttributes looks for it before it asks for
// a whole attribute header, as only these four bytes have to lie within the bytes in use.
constexpr uint32_t kAttributesEnd = 0xFFFFFFFFu;

// Zero needs its own test: it has no bit set, yet the mask test alone would pass it.
bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

// Writes the geometry only after the last check, so a false return leaves the caller's values as
// they were. The bounds on cluster and record size also make the casts to 32 bits lossless.
bool ParseNtfsBootSector(const uint8_t* bytes, size_t size, NtfsGeometry* geometry) {
  if (size < 512 || std::memcmp(bytes + 3, "NTFS    ", 8) != 0) return false;
  const uint64_t sectorSize = ReadLittleEndian(bytes + 0x0B, 2);
  if (!IsPowerOfTwo(sectorSize) || sectorSize < 256 || sectorSize > 4096) return false;
  // Sectors per cluster; from 0x80 on the byte is a negative power of two.
  const uint8_t perCluster = bytes[0x0D];
  uint64_t clusterSize;
  // 0x80 still counts as a plain number here: 128 sectors of 512 bytes make 65536. A byte of 0
  // gives a cluster size of 0, which the power-of-two test below turns down.
  if (perCluster <= 0x80) {
    clusterSize = sectorSize * perCluster;
  } else {
    // For example, 0xF7 is 247, so the shift is 9 and sectors of 512 bytes give clusters of 262144
    // bytes.
    const int shift = 256 - perCluster;
    if (shift > 24) return false;
    clusterSize = sectorSize << shift;
  }
  // Must come before the division by clusterSize further down, since it is what rules out zero.
  if (!IsPowerOfTwo(clusterSize) || clusterSize > (64ULL << 20)) return false;
  // Clusters per record; negative: the record is 2^-n bytes.
  const int8_t perRecord = static_cast<int8_t>(bytes[0x40]);
  uint64_t recordSize;
  if (perRecord > 0) {
    recordSize = clusterSize * static_cast<uint64_t>(perRecord);
  } else {
    // Keeps the shift within 64 bits. A byte of 0xF6 is -10 and gives 1024 bytes; a byte of 0
    // gives a size of 1, which fails the minimum below.
    if (perRecord < -31) return false;
    recordSize = 1ULL << -perRecord;
  }
  if (!IsPowerOfTwo(recordSize) || recordSize < kUpdateSequenceStride || recordSize > 65536) return false;
  const uint64_t mftCluster = ReadLittleEndian(bytes + 0x30, 8);
  if (mftCluster > UINT64_MAX / clusterSize) return false;
  const uint64_t sectors = ReadLittleEndian(bytes + 0x28, 8);
  if (sectors > UINT64_MAX / sectorSize) return false;
  geometry->volumeSize = sectors * sectorSize;
  geometry->clusterSize = static_cast<uint32_t>(clusterSize);
  geometry->recordSize = static_cast<uint32_t>(recordSize);
  geometry->mftOffset = mftCluster * clusterSize;
  return true;
}

// Walks the runs while adding up two positions: the VCN grows by each run's length, the LCN by
// each run's signed step. The bytes 21 10 00 01 11 08 F0 00 with firstVcn 0 give 16 clusters at
// LCN 256, then 8 clusters at LCN 240 from VCN 16. On false, extents may hold the runs decoded so
// far.
bool DecodeRunList(const uint8_t* bytes, size_t size, uint64_t firstVcn, std::vector<NtfsExtent>* extents) {
  extents->clear();
  uint64_t vcn = firstVcn;
  int64_t lcn = 0;
  size_t at = 0;
  while (at < size && bytes[at] != 0) {
    const int lengthBytes = bytes[at] & 0x0F;
    const int offsetBytes = bytes[at] >> 4;
    ++at;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || size - at < size_t(lengthBytes + offsetBytes)) {
      return false;
    }
    const uint64_t length = ReadLittleEndian(bytes + at, lengthBytes);
    at += lengthBytes;
    // An empty run is malformed, and the second test keeps the VCN after this run from wrapping.
    if (length == 0 || length > UINT64_MAX - vcn) return false;
    NtfsExtent extent;
    extent.vcn = vcn;
    extent.length = length;
    if (offsetBytes == 0) {
      // A run without an offset is a hole. It leaves lcn alone, so the next run's step counts from
      // the last run that has a place on disk.
      extent.lcn = -1;
    } else {
      uint64_t delta = ReadLittleEndian(bytes + at, offsetBytes);
      // Extends the sign of a short step: the single byte F0 becomes -16. Eight bytes are skipped,
      // as they carry their sign already and a shift by 64 is undefined.
      if (offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) != 0) delta |= ~0ULL << (8 * offsetBytes);
      at += offsetBytes;
      const int64_t step = static_cast<int64_t>(delta);
      // lcn is never negative here, so adding a negative step cannot overflow and the sum can be
      // tested directly.
      if ((step > 0 && lcn > INT64_MAX - step) || (step < 0 && lcn + step < 0)) return false;
      lcn += step;
      extent.lcn = lcn;
    }
    extents->push_back(extent);
    vcn += length;
  }
  return at < size;  // the terminating zero byte lies within the bytes
}

bool ParseMftRecordHeader(const uint8_t* bytes, size_t size, MftRecordHeader* header) {
  *header = MftRecordHeader();
  if (size < kUpdateSequenceStride || std::memcmp(bytes, "FILE", 4) != 0) return false;
  header->sequence = static_cast<uint16_t>(ReadLittleEndian(bytes + 0x10, 2));
  header->linkCount = static_cast<uint16_t>(ReadLittleEndian(bytes + 0x12, 2));
  header->flags = static_cast<uint16_t>(ReadLittleEndian(bytes + 0x16, 2));
  header->baseReference = ReadLittleEndian(bytes + 0x20, 8);
  const size_t first = ReadLittleEndian(bytes + 0x14, 2);
  // The number occupies 0x2C to 0x2F. It is there only if both the update sequence array and the
  // first attribute begin after it; otherwise those bytes belong to one of them.
  if (ReadLittleEndian(bytes + 4, 2) >= 0x30 && first >= 0x30) {
    header->hasRecordNumber = true;
    header->recordNumber = static_cast<uint32_t>(ReadLittleEndian(bytes + 0x2C, 4));
  }
  return true;
}

// Changes the record in place, and each resident attribute's value points into it, so bytes must
// outlive the attributes. On false, the attributes parsed before the fault may remain in the list.
bool ParseMftAttributes(uint8_t* bytes, size_t size, MftRecordHeader* header, std::vector<NtfsAttribute>* attributes) {
  attributes->clear();
  if (!ParseMftRecordHeader(bytes, size, header) || !ApplyUpdateSequence(bytes, size)) return false;
  const size_t inUse = ReadLittleEndian(bytes + 0x18, 4);
  const size_t first = ReadLittleEndian(bytes + 0x14, 2);
  // With first below inUse, and each length held to what is left, inUse - at cannot wrap in the
  // loop.
  if (inUse > size || first >= inUse) return false;
  size_t at = first;
  for (;;) {
    if (inUse - at < 4) return false;
    const uint32_t type = static_cast<uint32_t>(ReadLittleEndian(bytes + at, 4));
    if (type == kAttributesEnd) return true;
    if (inUse - at < 0x18) return false;
    const size_t length = ReadLittleEndian(bytes + at + 4, 4);
    // The minimum also makes every pass move forward; a length of 0 would loop forever.
    if (length < 0x18 || length > inUse - at) return false;
    const uint8_t* attribute = bytes + at;
    const size_t nameUnits = attribute[9];
    const size_t nameAt = ReadLittleEndian(attribute + 0x0A, 2);
    if (nameUnits != 0 && (nameAt > length || 2 * nameUnits > length - nameAt)) return false;
    NtfsAttribute found;
    found.type = type;
    found.flags = static_cast<uint16_t>(ReadLittleEndian(attribute + 0x0C, 2));
    found.id = static_cast<uint16_t>(ReadLittleEndian(attribute + 0x0E, 2));
    found.name = ReadUtf16LittleEndian(attribute + nameAt, nameUnits);
    found.resident = attribute[8] == 0;
    if (!found.resident) {
      if (length < 0x40) return false;
      found.lowestVcn = ReadLittleEndian(attribute + 0x10, 8);
      found.allocatedSize = ReadLittleEndian(attribute + 0x28, 8);
      found.dataSize = ReadLittleEndian(attribute + 0x30, 8);
      // Only a compressed or sparse stream's header holds the size it really uses.
      if ((found.flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0) {
        if (length < 0x48) return false;
        found.compressedSize = ReadLittleEndian(attribute + 0x40, 8);
      }
      const size_t runsAt = ReadLittleEndian(attribute + 0x20, 2);
      // Starting at lowestVcn gives a later piece of a split stream its true place in that stream.
      if (runsAt >= length || !DecodeRunList(attribute + runsAt, length - runsAt, found.lowestVcn, &found.runs)) {
        return false;
      }
    } else {
      found.valueLength = ReadLittleEndian(attribute + 0x10, 4);
      const size_t valueAt = ReadLittleEndian(attribute + 0x14, 2);
      // The offset is tested first so that length - valueAt cannot wrap.
      if (valueAt > length || found.valueLength > length - valueAt) return false;
      found.value = attribute + valueAt;
      found.dataSize = found.valueLength;
    }
    attributes->push_back(std::move(found));
    at += length;
  }
}

// Takes its own copy of the record because parsing alters it. That copy dies on return, so
// whatever facts keeps of a resident value is copied out, never pointed to. On false, facts may be
// partly filled.
bool ParseMftRecord(std::vector<uint8_t> record, MftRecordFacts* facts) {
  *facts = MftRecordFacts();
  MftRecordHeader header;
  std::vector<NtfsAttribute> attributes;
  if (!ParseMftAttributes(record.data(), record.size(), &header, &attributes)) return false;
  if ((header.flags & kMftRecordInUse) == 0) return false;
  facts->linkCount = header.linkCount;
  facts->baseRecord = NtfsRecordNumber(header.baseReference);
  facts->hasRecordNumber = header.hasRecordNumber;
  facts->recordNumber = header.recordNumber;
  for (NtfsAttribute& attribute : attributes) {
    if (attribute.type == kNtfsFileName) {
      // 0x42 bytes reach just past the name space byte at 0x41, the only one read here.
      if (!attribute.resident || attribute.valueLength < 0x42) return false;  // always resident
      facts->nameSpaces.push_back(attribute.value[0x41]);
    } else if (attribute.type == kNtfsData) {
      // Each piece of a split stream becomes its own item, told apart by lowestVcn. Of a resident
      // stream only the sizes are kept, not its bytes.
      NtfsDataAttribute data;
      data.name = std::move(attribute.name);
      data.resident = attribute.resident;
      data.flags = attribute.flags;
      data.lowestVcn = attribute.lowestVcn;
      data.dataSize = attribute.dataSize;
      data.allocatedSize = attribute.allocatedSize;
      data.compressedSize = attribute.compressedSize;
      data.runs = std::move(attribute.runs);
      facts->data.push_back(std::move(data));
    } else if (attribute.type == kNtfsAttributeList) {
      facts->hasAttributeList = true;
      facts->attributeListResident = attribute.resident;
      if (!attribute.resident) {
        if (attribute.lowestVcn != 0) return false;  // an attribute list is never split
        // Only the size and the runs are known here; the list's bytes still have to be read from
        // the volume before ParseAttributeList can take them.
        facts->attributeListSize = attribute.dataSize;
        facts->attributeListRuns = std::move(attribute.runs);
      } else {
        facts->attributeList.assign(attribute.value, attribute.value + attribute.valueLength);
      }
    }
  }
  return true;
}

// An empty list is valid and gives no entries. Each entry must cover its fixed 0x1A bytes, which
// also keeps the walk moving forward.
bool ParseAttributeListEntries(const uint8_t* bytes, size_t size, std::vector<NtfsAttributeListEntry>* entries) {
  entries->clear();
  size_t at = 0;
  while (at < size) {
    if (size - at < 0x1A) return false;
    const uint8_t* entry = bytes + at;
    const size_t length = ReadLittleEndian(entry + 4, 2);
    if (length < 0x1A || length > size - at) return false;
    const size_t nameUnits = entry[6];
    const size_t nameAt = entry[7];
    if (nameUnits != 0 && (nameAt > length || 2 * nameUnits > length - nameAt)) return false;
    NtfsAttributeListEntry found;
    found.type = static_cast<uint32_t>(ReadLittleEndian(entry, 4));
    found.name = ReadUtf16LittleEndian(entry + nameAt, nameUnits);
    found.lowestVcn = ReadLittleEndian(entry + 8, 8);
    found.record = ReadLittleEndian(entry + 0x10, 8);
    found.id = static_cast<uint16_t>(ReadLittleEndian(entry + 0x18, 2));
    entries->push_back(std::move(found));
    at += length;
  }
  return true;
}

// Gives each record number once, in order of first mention: entries in records 5, 9, 5 give 5, 9.
// The record that holds the list is not left out if an entry names it. On false, records is empty.
bool ParseAttributeList(const uint8_t* bytes, size_t size, std::vector<uint64_t>* records) {
  records->clear();
  std::vector<NtfsAttributeListEntry> entries;
  if (!ParseAttributeListEntries(bytes, size, &entries)) return false;
  for (const NtfsAttributeListEntry& entry : entries) {
    const uint64_t record = NtfsRecordNumber(entry.record);
    if (std::find(records->begin(), records->end(), record) == records->end()) records->push_back(record);
  }
  return true;
}
