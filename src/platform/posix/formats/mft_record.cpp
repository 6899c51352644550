// The NTFS structures that the layer reads itself: boot sector, file record, run
// list, attribute list.
#include "mft_record.h"

#include "little_endian.h"

#include <cstring>

namespace {

// The multi-sector fixups guard every 512 bytes of a record, whatever the sector size.
constexpr size_t kFixupStride = 512;
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kData = 0x80;
constexpr uint32_t kAttributesEnd = 0xFFFFFFFFu;
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFULL;  // a reference's low 48 bits

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool ApplyFixups(std::vector<uint8_t>* record) {
  uint8_t* bytes = record->data();
  const size_t size = record->size();
  const size_t arrayAt = ReadLittleEndian(bytes + 4, 2);
  const size_t count = ReadLittleEndian(bytes + 6, 2);
  if (size % kFixupStride != 0 || count != size / kFixupStride + 1 || arrayAt % 2 != 0 ||
      arrayAt + 2 * count > size) {
    return false;
  }
  const uint8_t* check = bytes + arrayAt;
  for (size_t i = 1; i < count; ++i) {
    uint8_t* end = bytes + i * kFixupStride - 2;
    if (end[0] != check[0] || end[1] != check[1]) return false;  // a torn or changed record
    end[0] = check[2 * i];
    end[1] = check[2 * i + 1];
  }
  return true;
}

std::u16string NameAt(const uint8_t* bytes, size_t units) {
  std::u16string name(units, u'\0');
  for (size_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(ReadLittleEndian(bytes + 2 * i, 2));
  return name;
}

}  // namespace

bool ParseNtfsBootSector(const uint8_t* bytes, size_t size, NtfsGeometry* geometry) {
  if (size < 512 || std::memcmp(bytes + 3, "NTFS    ", 8) != 0) return false;
  const uint64_t sectorSize = ReadLittleEndian(bytes + 0x0B, 2);
  if (!IsPowerOfTwo(sectorSize) || sectorSize < 256 || sectorSize > 4096) return false;
  // Sectors per cluster; from 0x80 on the byte is a negative power of two.
  const uint8_t perCluster = bytes[0x0D];
  uint64_t clusterSize;
  if (perCluster <= 0x80) {
    clusterSize = sectorSize * perCluster;
  } else {
    const int shift = 256 - perCluster;
    if (shift > 24) return false;
    clusterSize = sectorSize << shift;
  }
  if (!IsPowerOfTwo(clusterSize) || clusterSize > (64ULL << 20)) return false;
  // Clusters per record; negative: the record is 2^-n bytes.
  const int8_t perRecord = static_cast<int8_t>(bytes[0x40]);
  uint64_t recordSize;
  if (perRecord > 0) {
    recordSize = clusterSize * static_cast<uint64_t>(perRecord);
  } else {
    if (perRecord < -31) return false;
    recordSize = 1ULL << -perRecord;
  }
  if (!IsPowerOfTwo(recordSize) || recordSize < kFixupStride || recordSize > 65536) return false;
  const uint64_t mftCluster = ReadLittleEndian(bytes + 0x30, 8);
  if (mftCluster > UINT64_MAX / clusterSize) return false;
  geometry->clusterSize = static_cast<uint32_t>(clusterSize);
  geometry->recordSize = static_cast<uint32_t>(recordSize);
  geometry->mftOffset = mftCluster * clusterSize;
  return true;
}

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
    if (length == 0 || length > UINT64_MAX - vcn) return false;
    NtfsExtent extent;
    extent.vcn = vcn;
    extent.length = length;
    if (offsetBytes == 0) {
      extent.lcn = -1;
    } else {
      uint64_t delta = ReadLittleEndian(bytes + at, offsetBytes);
      if (offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) != 0) delta |= ~0ULL << (8 * offsetBytes);
      at += offsetBytes;
      const int64_t step = static_cast<int64_t>(delta);
      if ((step > 0 && lcn > INT64_MAX - step) || (step < 0 && lcn + step < 0)) return false;
      lcn += step;
      extent.lcn = lcn;
    }
    extents->push_back(extent);
    vcn += length;
  }
  return at < size;  // the terminating zero byte lies within the bytes
}

bool ParseMftRecord(std::vector<uint8_t> record, MftRecordFacts* facts) {
  *facts = MftRecordFacts();
  if (record.size() < kFixupStride || std::memcmp(record.data(), "FILE", 4) != 0) return false;
  if (!ApplyFixups(&record)) return false;
  const uint8_t* bytes = record.data();
  if ((ReadLittleEndian(bytes + 0x16, 2) & kRecordInUse) == 0) return false;
  const size_t inUse = ReadLittleEndian(bytes + 0x18, 4);
  const size_t first = ReadLittleEndian(bytes + 0x14, 2);
  if (inUse > record.size() || first >= inUse) return false;
  facts->linkCount = static_cast<uint16_t>(ReadLittleEndian(bytes + 0x12, 2));
  facts->baseRecord = ReadLittleEndian(bytes + 0x20, 8) & kRecordNumberMask;
  if (ReadLittleEndian(bytes + 4, 2) >= 0x30 && first >= 0x30) {
    facts->hasRecordNumber = true;
    facts->recordNumber = static_cast<uint32_t>(ReadLittleEndian(bytes + 0x2C, 4));
  }

  size_t at = first;
  for (;;) {
    if (inUse - at < 4) return false;
    const uint32_t type = static_cast<uint32_t>(ReadLittleEndian(bytes + at, 4));
    if (type == kAttributesEnd) break;
    if (inUse - at < 0x18) return false;
    const size_t length = ReadLittleEndian(bytes + at + 4, 4);
    if (length < 0x18 || length > inUse - at) return false;
    const uint8_t* attribute = bytes + at;
    const bool nonResident = attribute[8] != 0;
    const size_t nameUnits = attribute[9];
    const size_t nameAt = ReadLittleEndian(attribute + 0x0A, 2);
    if (nameUnits != 0 && (nameAt > length || 2 * nameUnits > length - nameAt)) return false;

    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    uint64_t lowestVcn = 0;
    uint64_t dataSize = 0;
    uint64_t allocatedSize = 0;
    uint64_t compressedSize = 0;
    const uint16_t flags = static_cast<uint16_t>(ReadLittleEndian(attribute + 0x0C, 2));
    std::vector<NtfsExtent> runs;
    if (nonResident) {
      if (length < 0x40) return false;
      lowestVcn = ReadLittleEndian(attribute + 0x10, 8);
      allocatedSize = ReadLittleEndian(attribute + 0x28, 8);
      dataSize = ReadLittleEndian(attribute + 0x30, 8);
      // Only a compressed or sparse stream's header holds the size it really uses.
      if ((flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0) {
        if (length < 0x48) return false;
        compressedSize = ReadLittleEndian(attribute + 0x40, 8);
      }
      const size_t runsAt = ReadLittleEndian(attribute + 0x20, 2);
      if (runsAt >= length || !DecodeRunList(attribute + runsAt, length - runsAt, lowestVcn, &runs)) return false;
    } else {
      valueLength = ReadLittleEndian(attribute + 0x10, 4);
      const size_t valueAt = ReadLittleEndian(attribute + 0x14, 2);
      if (valueAt > length || valueLength > length - valueAt) return false;
      value = attribute + valueAt;
      dataSize = valueLength;
    }

    if (type == kFileName) {
      if (nonResident || valueLength < 0x42) return false;  // always resident
      facts->nameSpaces.push_back(value[0x41]);
    } else if (type == kData) {
      NtfsDataAttribute data;
      data.name = NameAt(attribute + nameAt, nameUnits);
      data.resident = !nonResident;
      data.flags = flags;
      data.lowestVcn = lowestVcn;
      data.dataSize = dataSize;
      data.allocatedSize = allocatedSize;
      data.compressedSize = compressedSize;
      data.runs = std::move(runs);
      facts->data.push_back(std::move(data));
    } else if (type == kAttributeList) {
      facts->hasAttributeList = true;
      facts->attributeListResident = !nonResident;
      if (nonResident) {
        if (lowestVcn != 0) return false;  // an attribute list is never split
        facts->attributeListSize = dataSize;
        facts->attributeListRuns = std::move(runs);
      } else {
        facts->attributeList.assign(value, value + valueLength);
      }
    }
    at += length;
  }
  return true;
}

bool ParseAttributeList(const uint8_t* bytes, size_t size, std::vector<uint64_t>* records) {
  records->clear();
  size_t at = 0;
  while (at < size) {
    if (size - at < 0x1A) return false;
    const size_t length = ReadLittleEndian(bytes + at + 4, 2);
    if (length < 0x1A || length > size - at) return false;
    const uint64_t record = ReadLittleEndian(bytes + at + 0x10, 8) & kRecordNumberMask;
    bool known = false;
    for (uint64_t seen : *records) known = known || seen == record;
    if (!known) records->push_back(record);
    at += length;
  }
  return true;
}
