// An NTFS volume's files as its own MFT describes them, read from the volume's image
// or block device in large reads, for answering a walk without asking the
// driver that has it mounted for each entry.
//
// The model keeps, for every record in use, what a walk asks of an entry: its
// $STANDARD_INFORMATION attributes and times, each data stream's name and sizes,
// its hard links as Windows counts them, its reparse point and object identifier;
// and for every folder its children in the order and with the names that ntfs-3g
// lists (its index's nodes as they lie; no DOS-only names, no system files). About 90 bytes a file and its
// names; the names in one arena, a byte a unit where every unit of a name is below
// 0x100, else two.
//
// The model does not change once made, so that any number of threads may ask it. The
// bytes are untrusted. A record that cannot be read or parsed, or a folder whose
// index is not sound, keeps its error; nothing of it is guessed. The model reads what
// the volume holds at the time: what a driver still holds in memory is not in it.
// The records are parsed in ranges by as many threads as the process may use
// (processor_quota.h), and so are the index blocks of a small volume's folders; all are
// merged in record order: the model is the same however many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mft_record.h"

class NtfsVolumeModel {
 public:
  // A name as the volume holds it: UTF-16 units, unpaired surrogates and all.
  struct Name {
    const uint8_t* bytes = nullptr;
    size_t length = 0;  // units
    bool wide = false;  // two bytes a unit (little-endian), else one
    char16_t operator[](size_t i) const {
      return wide ? static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) : static_cast<char16_t>(bytes[i]);
    }
    std::u16string ToUtf16() const;
  };

  struct Bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
  };

  struct Stream {
    Name name;              // empty for the unnamed stream
    bool resident = false;  // its bytes lie inside the record
    uint16_t flags = 0;     // the attribute's: kNtfsAttributeCompressed, kNtfsAttributeSparse, ...
    uint64_t size = 0;
    uint64_t allocated = 0;   // bytes of clusters it holds; 0 inside the record
    uint64_t compressed = 0;  // of those, what a compressed or sparse stream uses; else 0
  };

  struct Entry {
    bool folder = false;
    uint32_t attributes = 0;  // of $STANDARD_INFORMATION, as the record holds them
    uint64_t creationTime = 0;  // FILETIME units
    uint64_t accessTime = 0;
    uint64_t writeTime = 0;
    uint32_t hardLinks = 0;  // names that are not DOS-only names
    size_t streams = 0;      // the unnamed data stream (a file's) among them
    uint32_t reparseTag = 0;  // 0: no reparse point
    Bytes reparseData;        // the whole reparse buffer: tag, length, data
    bool hasObjectId = false;
    uint8_t objectId[16] = {};
    // The first bytes (at most 8) of the unnamed stream of a file with the SYSTEM
    // attribute whose data lies inside its record: ntfs-3g keeps its own fifos,
    // sockets, symbolic links and devices as such files and tells them by these bytes.
    // Such a file whose data lies outside its record: dataHeadKnown false.
    bool dataHeadKnown = false;
    uint8_t dataHeadSize = 0;
    uint8_t dataHead[8] = {};
  };

  struct Child {
    uint64_t reference = 0;  // the child's record and sequence number, as the index names it
    Name name;
    uint8_t nameSpace = 0;   // kNtfsNamePosix, kNtfsNameWin32 or kNtfsNameWin32AndDos
  };

  // Reads the MFT of the volume on fd (an image or a block device, read from byte 0),
  // its boot sector first. 0, or the errno why the volume cannot be modelled (EINVAL:
  // not NTFS, or its own MFT record or $UpCase is not sound; EFBIG: more clusters than
  // NTFS counts). fd stays the caller's.
  static int Open(int fd, std::unique_ptr<NtfsVolumeModel>* model);

  const NtfsGeometry& geometry() const { return geometry_; }
  uint64_t records() const { return records_.size(); }

  // The facts of the record a reference names. 0; ENOENT: no such record in use;
  // ESTALE: the reference's sequence number (unless 0) is not the record's; else the
  // error the record was found with (EINVAL: not sound, EIO: not readable).
  int Look(uint64_t reference, Entry* entry) const;
  // Stream `index` (< Entry::streams) of a record Look accepted, in the record's order.
  Stream StreamOf(uint64_t reference, size_t index) const;
  // The children of a folder, in the order ntfs-3g lists them. 0, Look's errors, ENOTDIR;
  // EINVAL too for a folder whose index is not sound. *count children, taken one by one
  // with ChildOf.
  int Children(uint64_t reference, size_t* count) const;
  Child ChildOf(uint64_t reference, size_t index) const;

  // Asks the processor to fetch a record's facts (its streams': those of a record fetched
  // so before) ahead of its look-up: a walk reaches records out of their order.
  void PrefetchRecord(uint64_t reference) const;
  void PrefetchStreams(uint64_t reference) const;

  // The volume's upper case table, by which its indexes are ordered.
  const std::vector<char16_t>& upcase() const { return upcase_; }
  // Bytes the model holds.
  size_t MemoryUsed() const;

 private:
  class Builder;
  friend class Builder;
  NtfsVolumeModel() = default;

  // Stored compactly, 4-byte aligned: a 64-bit number as two halves.
  struct Split64 {
    uint32_t low = 0;
    uint32_t high = 0;
    uint64_t get() const { return (uint64_t(high) << 32) | low; }
    void set(uint64_t value) {
      low = static_cast<uint32_t>(value);
      high = static_cast<uint32_t>(value >> 32);
    }
  };
  // kExtra: the record has an Extra (extraOf_), which few records have.
  enum : uint16_t { kInUse = 1, kFolder = 2, kFailed = 4, kExtra = 8 };
  struct Record {  // one per MFT record
    Split64 creationTime, accessTime, writeTime;
    uint32_t attributes = 0;
    uint32_t firstStream = 0;
    uint16_t sequence = 0;
    uint16_t state = 0;
    uint16_t hardLinks = 0;
    uint16_t streams = 0;
  };
  struct Extra {
    int error = 0;       // of the record
    int indexError = 0;  // of a folder's index
    uint32_t firstChild = 0;
    uint32_t children = 0;
    uint32_t reparseTag = 0;
    uint32_t reparseAt = 0;
    uint32_t reparseSize = 0;
    bool hasObjectId = false;
    uint8_t objectId[16] = {};
    bool dataHeadKnown = false;
    uint8_t dataHeadSize = 0;
    uint8_t dataHead[8] = {};
  };
  static constexpr uint8_t kWideName = 0x80;  // in a stored name's kind
  // In a stored stream's kind: it holds other clusters than its size needs (otherAllocations_).
  static constexpr uint8_t kOtherAllocation = 2;
  struct StoredStream {
    Split64 size;
    uint32_t nameAt = 0;
    uint16_t flags = 0;
    uint8_t nameLength = 0;
    uint8_t kind = 0;  // 1: resident; kOtherAllocation; kWideName
  };
  struct StoredChild {
    uint32_t record = 0;
    uint32_t nameAt = 0;
    uint16_t sequence = 0;
    uint8_t nameLength = 0;
    uint8_t kind = 0;  // the namespace; kWideName
  };

  // A table that grows in fixed chunks: nothing is copied as it grows, so that building
  // a large volume's model never holds a table twice.
  template <class Item>
  class ChunkedTable {
   public:
    static constexpr size_t kChunkItems = 1 << 12;
    size_t size() const { return size_; }
    const Item& operator[](size_t at) const { return chunks_[at / kChunkItems][at % kChunkItems]; }
    void push_back(const Item& item) {
      if (size_ == chunks_.size() * kChunkItems) chunks_.emplace_back(new Item[kChunkItems]);
      chunks_[size_ / kChunkItems][size_ % kChunkItems] = item;
      ++size_;
    }
    // Drops the items from `size` on (their room is kept).
    void truncate(size_t size) {
      if (size < size_) size_ = size;
    }
    size_t bytes() const { return chunks_.size() * kChunkItems * sizeof(Item) + chunks_.capacity() * sizeof(void*); }

   private:
    std::vector<std::unique_ptr<Item[]>> chunks_;
    size_t size_ = 0;
  };

  const Record* Find(uint64_t reference, int* error) const;
  // The Extra of a record that has one (kExtra).
  const Extra& ExtraOf(uint64_t number) const { return extras_[extraOf_.find(static_cast<uint32_t>(number))->second]; }
  Name NameAt(uint32_t at, size_t length, bool wide) const;

  NtfsGeometry geometry_;
  std::vector<Record> records_;
  std::vector<Extra> extras_;
  std::unordered_map<uint32_t, uint32_t> extraOf_;  // by record number
  ChunkedTable<StoredStream> streams_;
  std::vector<std::pair<uint32_t, uint64_t>> compressedSizes_;  // by stream, for streams with holes
  // By stream, the clusters of a stream that holds other clusters than its size needs (NTFS
  // counts a volume's clusters in 32 bits).
  std::vector<std::pair<uint32_t, uint32_t>> otherAllocations_;
  ChunkedTable<StoredChild> children_;
  std::vector<std::unique_ptr<uint8_t[]>> nameChunks_;  // names never span two
  size_t nameChunkUsed_ = 0;  // bytes of the last chunk
  std::vector<uint8_t> reparseBytes_;
  std::vector<char16_t> upcase_;
};
