// The NTFS structures that the layer reads from a volume: whoever can write the
// volume (or the image behind a mount) chooses every byte. The same input goes to
// every parser: as a boot sector, a file record (its first multiple of 512 bytes, at
// most 4096) and its attributes, a run list and an attribute list.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mft_record.h"

#include "fuzz_check.h"

namespace {

// Walks the runs with a running VCN that starts at firstVcn and grows by each length, so a gap, an
// overlap or an empty run aborts. From 7, runs of 3 and 5 clusters must start at 7 and 10. An
// empty list passes.
void CheckRuns(const std::vector<NtfsExtent>& runs, uint64_t firstVcn) {
  uint64_t vcn = firstVcn;
  for (const NtfsExtent& run : runs) {
    Check(run.vcn == vcn && run.length > 0, "runs not one after the other");
    Check(run.lcn >= -1, "a run before the volume's first cluster");
    vcn += run.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  NtfsGeometry geometry;
  if (ParseNtfsBootSector(bytes, size, &geometry)) {
    Check((geometry.clusterSize & (geometry.clusterSize - 1)) == 0, "cluster size not a power of two");
    Check(geometry.recordSize >= 512 && geometry.recordSize <= 65536, "record size out of bounds");
    Check(geometry.mftOffset % geometry.clusterSize == 0, "MFT not at a cluster");
  }

  // Rounds down to whole 512-byte sectors: 1300 bytes give 1024. Below 512 bytes this is 0, and
  // both record parsers are skipped.
  const size_t recordSize = (size < 4096 ? size : 4096) / 512 * 512;
  MftRecordFacts facts;
  if (recordSize > 0 && ParseMftRecord(std::vector<uint8_t>(bytes, bytes + recordSize), &facts)) {
    Check(facts.nameSpaces.size() <= recordSize / 0x5A, "more names than fit the record");
    for (const NtfsDataAttribute& data : facts.data) {
      Check(data.name.size() <= 255, "stream name longer than its length byte");
      Check(!data.resident || data.dataSize < recordSize, "resident value larger than the record");
      // A non-resident attribute may continue a stream begun in another record, so its runs count
      // from its own lowest VCN, not from 0.
      if (!data.resident) CheckRuns(data.runs, data.lowestVcn);
    }
    Check(!facts.attributeListResident || facts.attributeList.size() < recordSize, "list larger than the record");
    if (facts.hasAttributeList && !facts.attributeListResident) CheckRuns(facts.attributeListRuns, 0);
  }

  std::vector<NtfsExtent> runs;
  // The start of 7 is not zero, so a decoder that ignored it and numbered from 0 would fail in
  // CheckRuns.
  if (DecodeRunList(bytes, size, 7, &runs)) {
    Check(runs.size() <= size / 2, "more runs than bytes");
    CheckRuns(runs, 7);
  }

  if (recordSize > 0) {
    // Must outlive the attributes: their value pointers are checked below against this very block.
    std::vector<uint8_t> record(bytes, bytes + recordSize);
    MftRecordHeader header;
    std::vector<NtfsAttribute> attributes;
    if (ParseMftAttributes(record.data(), record.size(), &header, &attributes)) {
      for (const NtfsAttribute& attribute : attributes) {
        Check(attribute.name.size() <= 255, "attribute name longer than its length byte");
        if (attribute.resident) {
          // The end may equal the record's end, since a value may reach the last byte.
          Check(attribute.value >= record.data() && attribute.value + attribute.valueLength <= record.data() + recordSize,
                "value outside the record");
        } else {
          CheckRuns(attribute.runs, attribute.lowestVcn);
        }
      }
    }
  }

  std::vector<NtfsAttributeListEntry> entries;
  if (ParseAttributeListEntries(bytes, size, &entries)) {
    // 100 bytes allow at most 3 entries of 0x1A (26) bytes.
    Check(entries.size() <= size / 0x1A, "more entries than the list holds");
    for (const NtfsAttributeListEntry& entry : entries) Check(entry.name.size() <= 255, "name longer than its byte");
  }

  std::vector<uint64_t> records;
  if (ParseAttributeList(bytes, size, &records)) {
    Check(records.size() <= size / 0x1A, "more records than entries");
    for (size_t i = 0; i < records.size(); ++i) {
      // A sequence number left in the top 16 bits of a file reference would show here.
      Check(records[i] <= 0x0000FFFFFFFFFFFFULL, "record number wider than 48 bits");
      // Compares with all earlier numbers, so several entries that name one record must yield it
      // once.
      for (size_t j = 0; j < i; ++j) Check(records[i] != records[j], "a record named twice");
    }
  }
  return 0;
}
