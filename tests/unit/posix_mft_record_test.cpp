/*
 * Feeds the NTFS parsers byte images built by hand, so no volume is needed, and compares what they
 * report with the numbers put in. Small builders lay out a boot sector and single attributes;
 * Record joins attributes into a 1024-byte record and seals its blocks with check values as the
 * last step. The tests then parse sound images and damaged ones, which must be refused. An
 * attribute is padded to 8 bytes before its length is stored, and a change after sealing must stay
 * off the last two bytes of a block unless a torn block is wanted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mft_record.h"
#include "posix_ntfs_structures.h"

namespace {

// The sign of perRecord decides its meaning: a positive value counts clusters, a negative one is a
// power of two in bytes, so -10 gives 2^10 = 1024. The volume size at 0x28 stays 0 unless a test
// sets it.
std::vector<uint8_t> BootSector(uint16_t sectorSize, uint8_t perCluster, int8_t perRecord, uint64_t mftCluster) {
  std::vector<uint8_t> b(512, 0);
  const char oem[] = "NTFS    ";
  for (int i = 0; i < 8; ++i) b[3 + i] = static_cast<uint8_t>(oem[i]);
  Put(b, 0x0B, sectorSize, 2);
  b[0x0D] = perCluster;
  Put(b, 0x30, mftCluster, 8);
  b[0x40] = static_cast<uint8_t>(perRecord);
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;
  return b;
}

// Attributes of a file record, laid out as NTFS writes them.
std::vector<uint8_t> FileName(uint8_t nameSpace, const std::u16string& name) {
  // A resident attribute: 0x18 bytes of header, then the value, with its length at 0x10 and its
  // offset at 0x14.
  std::vector<uint8_t> a(0x18, 0);
  Put(a, 0, 0x30, 4);
  const std::vector<uint8_t> value = FileNameValue(nameSpace, name);
  Put(a, 0x10, value.size(), 4);
  Put(a, 0x14, 0x18, 2);
  a.insert(a.end(), value.begin(), value.end());
  // The next attribute is found by the length at offset 4 and starts on a multiple of 8, so the
  // padding comes first and the length after it. A one-letter name makes 24 + 68 = 92 bytes,
  // stored as 96.
  a.resize((a.size() + 7) & ~size_t(7), 0);
  Put(a, 4, a.size(), 4);
  return a;
}

std::vector<uint8_t> ResidentData(const std::u16string& name, size_t valueLength) {
  std::vector<uint8_t> a(0x18, 0);
  Put(a, 0, 0x80, 4);
  a[9] = static_cast<uint8_t>(name.size());
  Put(a, 0x0A, 0x18, 2);
  for (size_t i = 0; i < name.size(); ++i) Put(a, 0x18 + 2 * i, name[i], 2);
  // The name sits between header and value. For "klein" it ends at 24 + 10 = 34, so the value
  // starts at 40; its 10 bytes end at 50 and the attribute is padded to 56.
  const size_t valueAt = (0x18 + 2 * name.size() + 7) & ~size_t(7);
  Put(a, 0x10, valueLength, 4);
  Put(a, 0x14, valueAt, 2);
  a.resize(valueAt + valueLength, 'v');
  a.resize((a.size() + 7) & ~size_t(7), 0);
  Put(a, 4, a.size(), 4);
  return a;
}

std::vector<uint8_t> NonResidentData(const std::u16string& name, uint64_t lowestVcn, uint64_t dataSize,
                                     const std::vector<uint8_t>& runs) {
  std::vector<uint8_t> a(0x40, 0);
  Put(a, 0, 0x80, 4);
  // Marks the attribute as non-resident: it carries a run list in place of the value, and
  // lowestVcn is the cluster of the stream where that list begins.
  a[8] = 1;
  a[9] = static_cast<uint8_t>(name.size());
  Put(a, 0x0A, 0x40, 2);
  for (size_t i = 0; i < name.size(); ++i) Put(a, 0x40 + 2 * i, name[i], 2);
  const size_t runsAt = (0x40 + 2 * name.size() + 7) & ~size_t(7);
  Put(a, 0x10, lowestVcn, 8);
  Put(a, 0x20, runsAt, 2);
  // The allocated size in whole 4096-byte clusters: 100000 gives 102400, the 25 (0x19) clusters of
  // the run that the stream "gross" gets below.
  Put(a, 0x28, (dataSize + 4095) & ~uint64_t(4095), 8);
  Put(a, 0x30, dataSize, 8);
  Put(a, 0x38, dataSize, 8);
  a.resize(runsAt, 0);
  a.insert(a.end(), runs.begin(), runs.end());
  a.resize((a.size() + 7) & ~size_t(7), 0);
  Put(a, 4, a.size(), 4);
  return a;
}

// A 1024-byte record with its fixups applied as on the volume (each 512-byte block
// ends with the check value; the real bytes are in the array).
std::vector<uint8_t> Record(const std::vector<std::vector<uint8_t>>& attributes, uint16_t links,
                            uint32_t number, uint64_t base = 0, uint16_t flags = 1) {
  std::vector<uint8_t> r(1024, 0);
  r[0] = 'F';
  r[1] = 'I';
  r[2] = 'L';
  r[3] = 'E';
  Put(r, 0x12, links, 2);
  Put(r, 0x14, 0x38, 2);
  Put(r, 0x16, flags, 2);
  Put(r, 0x1C, 1024, 4);
  Put(r, 0x20, base, 8);
  Put(r, 0x2C, number, 4);
  // Nothing here checks the space: the attributes and the 8 bytes counted from the end mark have
  // to fit between 0x38 and 1024, or the copy runs past the record.
  size_t at = 0x38;
  for (const std::vector<uint8_t>& a : attributes) {
    std::copy(a.begin(), a.end(), r.begin() + static_cast<long>(at));
    at += a.size();
  }
  Put(r, at, 0xFFFFFFFFu, 4);
  Put(r, 0x18, at + 8, 4);
  // Has to come last, because it replaces the final two bytes of both blocks with the check value.
  // For two blocks the array takes 6 bytes from 0x30 and so ends before the first attribute at
  // 0x38.
  ProtectUpdateSequence(r, 0x30);
  return r;
}

TEST(MftRecordTest, BootSectorSizes) {
  NtfsGeometry g;
  ASSERT_TRUE(ParseNtfsBootSector(BootSector(512, 8, -10, 4).data(), 512, &g));
  EXPECT_EQ(4096u, g.clusterSize);
  EXPECT_EQ(1024u, g.recordSize);
  EXPECT_EQ(4u * 4096, g.mftOffset);
  EXPECT_EQ(0u, g.volumeSize);
  std::vector<uint8_t> sized = BootSector(512, 8, -10, 4);
  Put(sized, 0x28, 131071, 8);  // sectors, as mkntfs writes them for 64 MiB
  ASSERT_TRUE(ParseNtfsBootSector(sized.data(), sized.size(), &g));
  // 67108352 bytes, one sector less than 64 MiB.
  EXPECT_EQ(131071u * 512, g.volumeSize);
  // Two clusters of 512 bytes per record; a cluster of 2^-(-12) sectors.
  ASSERT_TRUE(ParseNtfsBootSector(BootSector(512, 1, 2, 7).data(), 512, &g));
  EXPECT_EQ(1024u, g.recordSize);
  ASSERT_TRUE(ParseNtfsBootSector(BootSector(512, 0xF4, -10, 1).data(), 512, &g));
  // 0xF4 as a signed byte is -12, so a cluster is 2^12 = 4096 sectors, or 2 MiB.
  EXPECT_EQ(512u << 12, g.clusterSize);

  std::vector<uint8_t> other = BootSector(512, 8, -10, 4);
  other[3] = 'X';
  EXPECT_FALSE(ParseNtfsBootSector(other.data(), other.size(), &g));
  // Each line spoils one input of the good sector: 500 and 3 are no powers of two, -40 would mean
  // a record of 2^40 bytes, and 511 cuts off the last signature byte.
  EXPECT_FALSE(ParseNtfsBootSector(BootSector(500, 8, -10, 4).data(), 512, &g));    // sector size
  EXPECT_FALSE(ParseNtfsBootSector(BootSector(512, 3, -10, 4).data(), 512, &g));    // cluster size
  EXPECT_FALSE(ParseNtfsBootSector(BootSector(512, 8, -40, 4).data(), 512, &g));    // record size
  EXPECT_FALSE(ParseNtfsBootSector(BootSector(512, 8, -10, 4).data(), 511, &g));    // too short
}

TEST(MftRecordTest, RunLists) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    std::vector<NtfsExtent> extents;
  };
  // The low half of a run's first byte says how many length bytes follow, the high half how many
  // offset bytes. 0x21 thus reads length 0x18 and offset 0x5634, low byte first. Offsets are
  // signed and relative to the run before: 0xF0 is -16, so 0x20 becomes 0x10. No offset bytes mean
  // a hole, given as -1. The VCNs count on from the start value 10: 10 + 4 = 14, 14 + 2 = 16.
  const Case cases[] = {
      {{0x21, 0x18, 0x34, 0x56, 0x00}, true, {{10, 0x18, 0x5634}}},
      // A second run 0x10 clusters back, then a sparse run.
      {{0x11, 0x04, 0x20, 0x11, 0x02, 0xF0, 0x01, 0x05, 0x00}, true, {{10, 4, 0x20}, {14, 2, 0x10}, {16, 5, -1}}},
      {{0x00}, true, {}},
      {{0x21, 0x18, 0x34}, false, {}},        // runs past the bytes
      {{0x11, 0x04, 0x20}, false, {}},        // no terminator
      {{0x11, 0x04, 0x80, 0x00}, false, {}},  // before the volume's first cluster
      {{0x10, 0x20, 0x00}, false, {}},        // a run without a length
      // The most negative offset there is.
      {{0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<NtfsExtent> extents;
    EXPECT_EQ(c.ok, DecodeRunList(c.bytes.data(), c.bytes.size(), 10, &extents));
    // What a refused list leaves in extents is not part of the check.
    if (!c.ok) continue;
    ASSERT_EQ(c.extents.size(), extents.size());
    for (size_t i = 0; i < extents.size(); ++i) {
      EXPECT_EQ(c.extents[i].vcn, extents[i].vcn);
      EXPECT_EQ(c.extents[i].length, extents[i].length);
      EXPECT_EQ(c.extents[i].lcn, extents[i].lcn);
    }
  }
}

TEST(MftRecordTest, NamesAndStreamsOfAFile) {
  const std::vector<uint8_t> record = Record(
      {FileName(kNtfsNameWin32, u"Ein langer Name.bin"), FileName(kNtfsNameDos, u"EINLAN~1.BIN"),
       FileName(kNtfsNamePosix, u"zweiter"), NonResidentData(u"", 0, 3000, {0x11, 0x01, 0x30, 0x00}),
       ResidentData(u"klein", 10), NonResidentData(u"gross", 0, 100000, {0x11, 0x19, 0x40, 0x00})},
      3, 77);
  MftRecordFacts facts;
  ASSERT_TRUE(ParseMftRecord(record, &facts));
  EXPECT_EQ(0u, facts.baseRecord);
  EXPECT_TRUE(facts.hasRecordNumber);
  EXPECT_EQ(77u, facts.recordNumber);
  EXPECT_EQ(3u, facts.linkCount);
  // The names are reported in the order of their attributes, the DOS short name included.
  EXPECT_EQ((std::vector<uint8_t>{kNtfsNameWin32, kNtfsNameDos, kNtfsNamePosix}), facts.nameSpaces);
  ASSERT_EQ(3u, facts.data.size());
  EXPECT_EQ(u"", facts.data[0].name);
  EXPECT_EQ(3000u, facts.data[0].dataSize);
  EXPECT_EQ(u"klein", facts.data[1].name);
  EXPECT_TRUE(facts.data[1].resident);
  EXPECT_EQ(10u, facts.data[1].dataSize);
  EXPECT_EQ(u"gross", facts.data[2].name);
  EXPECT_FALSE(facts.data[2].resident);
  EXPECT_EQ(100000u, facts.data[2].dataSize);
  ASSERT_EQ(1u, facts.data[2].runs.size());
  EXPECT_EQ(0x40, facts.data[2].runs[0].lcn);
  EXPECT_FALSE(facts.hasAttributeList);
}

TEST(MftRecordTest, RecordsThatAreNotSound) {
  const std::vector<uint8_t> good = Record({FileName(kNtfsNameWin32, u"a")}, 1, 40);
  MftRecordFacts facts;
  ASSERT_TRUE(ParseMftRecord(good, &facts));

  std::vector<uint8_t> torn = good;
  // Byte 1022 belongs to the check value that ends the second block, so it no longer matches the
  // one in the array.
  torn[1022] ^= 1;  // a block written apart from the others
  std::vector<uint8_t> magic = good;
  magic[0] = 'B';
  std::vector<uint8_t> longAttribute = good;
  Put(longAttribute, 0x38 + 4, 2048, 4);
  std::vector<uint8_t> shortName = good;
  Put(shortName, 0x38 + 0x10, 0x20, 4);  // a $FILE_NAME value too short for its header
  std::vector<uint8_t> pastUse = good;
  Put(pastUse, 0x18, 4096, 4);
  // Apart from torn, the changed bytes lie away from the block ends, so the check values still
  // match and the field itself has to cause the refusal. The last two are a record without the
  // in-use flag and a buffer too short for a record.
  for (const std::vector<uint8_t>& bad :
       {torn, magic, longAttribute, shortName, pastUse, Record({}, 0, 40, 0, 0), std::vector<uint8_t>(100, 0)}) {
    EXPECT_FALSE(ParseMftRecord(bad, &facts));
  }
}

TEST(MftRecordTest, ExtensionRecordAndAttributeList) {
  MftRecordFacts facts;
  ASSERT_TRUE(ParseMftRecord(Record({FileName(kNtfsNameWin32, u"b")}, 0, 90, 77), &facts));
  EXPECT_EQ(77u, facts.baseRecord);

  // Entries naming records 77, 90 and 77 again (the reference's sequence number aside).
  std::vector<uint8_t> list;
  // The low 48 bits of a reference are the record number, the top 16 the sequence number.
  const uint64_t references[] = {77 | (uint64_t(3) << 48), 90 | (uint64_t(1) << 48), 77 | (uint64_t(3) << 48)};
  for (uint64_t reference : references) {
    std::vector<uint8_t> entry(0x20, 0);
    Put(entry, 0, 0x30, 4);
    Put(entry, 4, 0x20, 2);
    Put(entry, 0x10, reference, 8);
    list.insert(list.end(), entry.begin(), entry.end());
  }
  std::vector<uint64_t> records;
  ASSERT_TRUE(ParseAttributeList(list.data(), list.size(), &records));
  // Record 77 is named by two entries but listed once.
  EXPECT_EQ((std::vector<uint64_t>{77, 90}), records);
  // One byte short, the third entry claims 0x20 bytes where 31 are left. The length of 8 set next
  // is smaller than an entry's fixed part.
  EXPECT_FALSE(ParseAttributeList(list.data(), list.size() - 1, &records));
  Put(list, 4, 0x08, 2);
  EXPECT_FALSE(ParseAttributeList(list.data(), list.size(), &records));
}

TEST(MftRecordTest, AttributesOfAFolderRecordInOrder) {
  std::vector<uint8_t> record = Record({FileName(kNtfsNameWin32, u"Ordner"), ResidentData(u"info", 7),
                                        NonResidentData(u"", 4, 9000, {0x11, 0x02, 0x20, 0x01, 0x03, 0x00})},
                                       1, 41, 0, kMftRecordInUse | kMftRecordFolder);
  Put(record, 0x10, 6, 2);  // the sequence number, outside the guarded bytes
  MftRecordHeader header;
  std::vector<NtfsAttribute> attributes;
  ASSERT_TRUE(ParseMftAttributes(record.data(), record.size(), &header, &attributes));
  EXPECT_EQ(6u, header.sequence);
  EXPECT_EQ(kMftRecordInUse | kMftRecordFolder, header.flags);
  EXPECT_EQ(41u, header.recordNumber);
  ASSERT_EQ(3u, attributes.size());
  EXPECT_EQ(kNtfsFileName, attributes[0].type);
  EXPECT_TRUE(attributes[0].resident);
  // 0x42 bytes come before the name, then the 6 letters of "Ordner" as 12 bytes of UTF-16.
  ASSERT_EQ(0x42u + 12, attributes[0].valueLength);
  EXPECT_EQ('O', attributes[0].value[0x42]);
  EXPECT_EQ(u"info", attributes[1].name);
  EXPECT_EQ(7u, attributes[1].dataSize);
  EXPECT_EQ('v', attributes[1].value[6]);
  EXPECT_FALSE(attributes[2].resident);
  EXPECT_EQ(4u, attributes[2].lowestVcn);
  ASSERT_EQ(2u, attributes[2].runs.size());
  // Extents count from the attribute's lowest VCN, not from 0: two clusters at 4 and 5, then the
  // hole from 6 to 8.
  EXPECT_EQ(4u, attributes[2].runs[0].vcn);
  EXPECT_EQ(0x20, attributes[2].runs[0].lcn);
  EXPECT_EQ(-1, attributes[2].runs[1].lcn);  // three clusters of holes
  EXPECT_EQ(3u, attributes[2].runs[1].length);

  // The record is fixed up only once; the same bytes again fail their check.
  EXPECT_FALSE(ParseMftAttributes(record.data(), record.size(), &header, &attributes));
}

TEST(MftRecordTest, AttributeListEntries) {
  std::vector<uint8_t> list;
  struct Case {
    uint32_t type;
    std::u16string name;
    uint64_t vcn;
    uint64_t reference;
    uint16_t id;
  };
  const Case cases[] = {{0x10, u"", 0, 77 | (uint64_t(3) << 48), 0},
                        {0x80, u"strom", 0, 90 | (uint64_t(1) << 48), 4},
                        {0x80, u"strom", 0x1234, 91 | (uint64_t(1) << 48), 2}};
  for (const Case& c : cases) {
    // The fixed part is 0x1A bytes and the name follows it directly. Without a name 26 bytes are
    // padded to 32, so the second entry starts at 0x20; with "strom" 26 + 10 = 36 become 40.
    std::vector<uint8_t> entry(0x1A, 0);
    Put(entry, 0, c.type, 4);
    entry[6] = static_cast<uint8_t>(c.name.size());
    entry[7] = 0x1A;
    Put(entry, 8, c.vcn, 8);
    Put(entry, 0x10, c.reference, 8);
    Put(entry, 0x18, c.id, 2);
    for (char16_t unit : c.name) Put(entry, entry.size(), unit, 2);
    entry.resize((entry.size() + 7) & ~size_t(7), 0);
    Put(entry, 4, entry.size(), 2);
    list.insert(list.end(), entry.begin(), entry.end());
  }
  std::vector<NtfsAttributeListEntry> entries;
  ASSERT_TRUE(ParseAttributeListEntries(list.data(), list.size(), &entries));
  ASSERT_EQ(3u, entries.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cases[i].type, entries[i].type);
    EXPECT_EQ(cases[i].name, entries[i].name);
    EXPECT_EQ(cases[i].vcn, entries[i].lowestVcn);
    // The whole reference is kept here, sequence number included, while ParseAttributeList gives
    // bare record numbers.
    EXPECT_EQ(cases[i].reference, entries[i].record);
    EXPECT_EQ(cases[i].id, entries[i].id);
  }
  std::vector<uint8_t> longName = list;
  // 200 units would take 400 bytes, in an entry of 40.
  longName[0x20 + 6] = 200;  // the second entry's name runs past the entry
  EXPECT_FALSE(ParseAttributeListEntries(longName.data(), longName.size(), &entries));
}

}  // namespace
