// The volume model: one pass over the MFT in large reads, then the index blocks of the
// folders whose names do not fit their records.
#include "ntfs_volume_model.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "address_space.h"
#include "file_name_index.h"
#include "little_endian.h"
#include "ntfs_upcase.h"
#include "processor_quota.h"
#include "update_sequence.h"
#include "volume_reads.h"

namespace {

constexpr size_t kReadSize = 2 << 20;
// A read of each of several threads: they are many at once, and each holds its own.
constexpr size_t kParallelReadSize = 1 << 19;
// Bytes of folders' index blocks the kernel is asked to read ahead of their turn.
constexpr uint64_t kIndexBytesAhead = 64 << 20;
// Bytes of folders' index blocks that one thread reads and lists in a turn.
constexpr uint64_t kIndexBatchBytes = 256 << 10;
// Bytes of index blocks listed or waiting to be merged at once, over all threads.
constexpr uint64_t kIndexBytesAtOnce = 8 << 20;
// The most bytes the model may hold before its folders' indexes for those to be listed
// on several threads.
constexpr size_t kModelBytesForParallelIndexes = 32 << 20;
// Records below are the volume's own files ($MFT ... $Extend), which ntfs-3g does not list.
constexpr uint64_t kFirstUserRecord = 16;
constexpr uint64_t kUpcaseRecord = 10;
constexpr size_t kNameChunkBytes = 1 << 20;
constexpr size_t kMaxReparseSize = 8 + 16 * 1024;  // header and the most data NTFS takes
constexpr size_t kStandardInformationSize = 0x24;  // up to the attributes, in every version
const std::u16string kFileNameIndex = u"$I30";
constexpr uint32_t kSystemAttribute = 0x4;

bool AllZero(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

const NtfsAttribute* FirstOf(const std::vector<const NtfsAttribute*>& attributes, uint32_t type,
                             const std::u16string& name = std::u16string()) {
  for (const NtfsAttribute* attribute : attributes) {
    if (attribute->type == type && attribute->name == name) return attribute;
  }
  return nullptr;
}

}  // namespace

class NtfsVolumeModel::Builder {
 public:
  Builder(int fd, NtfsVolumeModel* model) : fd_(fd), model_(model) {}

  int Build() {
    uint8_t boot[512];
    int error = ReadVolumeBytes(fd_, 0, boot, sizeof(boot));
    if (error != 0) return error;
    if (!ParseNtfsBootSector(boot, sizeof(boot), &model_->geometry_)) return EINVAL;
    if (model_->geometry_.volumeSize / model_->geometry_.clusterSize > UINT32_MAX) return EFBIG;
    if ((error = ReadMftRuns()) != 0 || (error = ReadUpcase()) != 0) return error;
    const uint64_t recordSize = model_->geometry_.recordSize;
    model_->records_.assign(static_cast<size_t>(mftSize_ / recordSize), Record());
    ReadAllRecords();
    Range range;
    for (uint32_t number : withLists_) {
      AssembleWithList(range, number);
      Merge(&range);
    }
    ListPendingIndexes();
    return 0;
  }

 private:
  struct PendingIndex {
    uint32_t record;
    std::vector<uint8_t> root;
    std::vector<uint8_t> bitmap;
    std::vector<NtfsExtent> runs;
    uint64_t size;
  };

  // What the records of one range add to the model, parsed apart from the others (by
  // another thread, maybe) and merged in record order, so that the model is the same
  // however many ranges are parsed at once. Offsets into its tables are its own until
  // merged; the record table itself is written in place, each record by its own range.
  struct Range {
    struct NameRef {
      uint32_t at;  // in units
      uint32_t item;
      uint8_t length;
      uint8_t of;  // kOfStream, kOfChild, or kOfNothing for the name of a child dropped again
    };
    std::vector<char16_t> units;
    std::vector<NameRef> names;  // in the order they were added
    std::vector<StoredStream> streams;
    std::vector<std::pair<uint32_t, uint32_t>> firstStreams;  // record, its first stream
    std::vector<std::pair<uint32_t, uint64_t>> compressedSizes;
    std::vector<std::pair<uint32_t, uint32_t>> otherAllocations;
    std::vector<StoredChild> children;
    std::vector<std::pair<uint32_t, Extra>> extras;  // by record, in the order made
    struct Listing {
      uint32_t record, firstChild, children;
    };
    std::vector<Listing> listings;
    std::vector<uint8_t> reparseBytes;
    std::vector<uint32_t> withLists;
    std::vector<PendingIndex> pendingIndexes;
    std::vector<NtfsAttribute> attributes;  // kept between records for their storage
    std::vector<NtfsIndexEntry> entries;

    void Clear() {
      units.clear();
      names.clear();
      streams.clear();
      firstStreams.clear();
      compressedSizes.clear();
      otherAllocations.clear();
      children.clear();
      extras.clear();
      listings.clear();
      reparseBytes.clear();
      withLists.clear();
      pendingIndexes.clear();
    }
  };
  static constexpr uint8_t kOfNothing = 0, kOfStream = 1, kOfChild = 2;

  // A record's bytes read alone (not in the pass), parsed; false if it is not sound.
  int ReadRecord(uint64_t number, std::vector<uint8_t>* bytes, MftRecordHeader* header,
                 std::vector<NtfsAttribute>* attributes) {
    const NtfsGeometry& geometry = model_->geometry_;
    bytes->assign(geometry.recordSize, 0);
    if (number > UINT64_MAX / geometry.recordSize) return EINVAL;
    const int error = ReadMappedBytes(fd_, geometry.clusterSize, mftRuns_, number * geometry.recordSize, bytes->data(),
                                      bytes->size());
    if (error != 0) return error;
    if (!ParseMftAttributes(bytes->data(), bytes->size(), header, attributes)) return EINVAL;
    return (header->flags & kMftRecordInUse) != 0 ? 0 : EINVAL;
  }

  // The MFT's own clusters, from its first record (and the records its attribute list
  // names, where the MFT is so fragmented that its runs fill more than one record).
  int ReadMftRuns() {
    const NtfsGeometry& geometry = model_->geometry_;
    const uint64_t recordClusters = (geometry.recordSize + geometry.clusterSize - 1) / geometry.clusterSize;
    mftRuns_ = {NtfsExtent{0, recordClusters, static_cast<int64_t>(geometry.mftOffset / geometry.clusterSize)}};
    std::vector<uint8_t> bytes;
    MftRecordHeader header;
    std::vector<NtfsAttribute> attributes;
    int error = ReadRecord(0, &bytes, &header, &attributes);
    if (error != 0) return error;
    std::vector<NtfsExtent> runs;
    bool sized = false;
    const auto take = [&](const std::vector<NtfsAttribute>& found) {
      for (const NtfsAttribute& attribute : found) {
        if (attribute.type != kNtfsData || !attribute.name.empty() || attribute.resident) continue;
        runs.insert(runs.end(), attribute.runs.begin(), attribute.runs.end());
        if (attribute.lowestVcn == 0) {
          mftSize_ = attribute.dataSize;
          sized = true;
        }
      }
    };
    take(attributes);
    const NtfsAttribute* list = nullptr;
    for (const NtfsAttribute& attribute : attributes) {
      if (attribute.type == kNtfsAttributeList) list = &attribute;
    }
    if (list != nullptr) {
      if (!list->resident) return EINVAL;  // a list of the MFT's pieces outside its record: not sound
      std::vector<NtfsAttributeListEntry> entries;
      if (!ParseAttributeListEntries(list->value, list->valueLength, &entries)) return EINVAL;
      std::vector<uint64_t> others;
      for (const NtfsAttributeListEntry& entry : entries) {
        const uint64_t other = NtfsRecordNumber(entry.record);
        if (entry.type == kNtfsData && entry.name.empty() && other != 0 &&
            std::find(others.begin(), others.end(), other) == others.end()) {
          others.push_back(other);
        }
      }
      mftRuns_ = runs;  // the extension records lie within the first record's runs
      for (uint64_t other : others) {
        std::vector<uint8_t> more;
        MftRecordHeader moreHeader;
        std::vector<NtfsAttribute> moreAttributes;
        if ((error = ReadRecord(other, &more, &moreHeader, &moreAttributes)) != 0) return error;
        if (NtfsRecordNumber(moreHeader.baseReference) != 0) return EINVAL;
        take(moreAttributes);
      }
    }
    std::sort(runs.begin(), runs.end(), [](const NtfsExtent& a, const NtfsExtent& b) { return a.vcn < b.vcn; });
    uint64_t vcn = 0;
    for (const NtfsExtent& run : runs) {
      if (run.vcn != vcn || run.lcn < 0) return EINVAL;  // the MFT has no holes nor gaps
      vcn += run.length;
    }
    if (!sized || mftSize_ > geometry.volumeSize || mftSize_ > vcn * geometry.clusterSize ||
        mftSize_ / geometry.recordSize > UINT32_MAX) {
      return EINVAL;
    }
    mftRuns_ = std::move(runs);
    return 0;
  }

  int ReadUpcase() {
    std::vector<uint8_t> bytes;
    MftRecordHeader header;
    std::vector<NtfsAttribute> attributes;
    int error = ReadRecord(kUpcaseRecord, &bytes, &header, &attributes);
    if (error != 0) return error;
    for (const NtfsAttribute& attribute : attributes) {
      if (attribute.type != kNtfsData || !attribute.name.empty() || attribute.resident || attribute.lowestVcn != 0 ||
          attribute.dataSize != 2 * kNtfsUpcaseUnits) {
        continue;
      }
      std::vector<uint8_t> table(2 * kNtfsUpcaseUnits);
      error = ReadMappedBytes(fd_, model_->geometry_.clusterSize, attribute.runs, 0, table.data(), table.size());
      if (error != 0) return error;
      return ParseNtfsUpcase(table.data(), table.size(), &model_->upcase_) ? 0 : EINVAL;
    }
    return EINVAL;
  }

  // The MFT in chunks, as many parsed at once as the process has processors, each
  // merged once those before it are.
  void ReadAllRecords() {
    const size_t recordSize = model_->geometry_.recordSize;
    const unsigned processors = UsableProcessors();
    const size_t chunkSize = (processors > 1 ? kParallelReadSize : kReadSize) / recordSize * recordSize;
    const uint64_t chunks = (mftSize_ + chunkSize - 1) / chunkSize;
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    const unsigned workers = static_cast<unsigned>(std::min<uint64_t>(processors, chunks));
    // How many chunks are read at once (where threads are refused, fewer: the kernel's
    // own read-ahead then fills the gap).
    const unsigned stride = workers <= 1 || AddressSpaceLimited() ? 1 : workers;
    InOrder(
        chunks, workers, 0,
        [&](uint64_t chunk, Range& range, std::vector<uint8_t>& buffer) {
          buffer.resize(chunkSize);
          TakeChunk(chunk, chunkSize, stride, buffer.data(), range);
        },
        [](uint64_t) { return uint64_t(0); }, [](uint64_t, Range&) {});
  }

  // parse(item, range, buffer) for items 0 .. count-1, each into a range of its own and
  // on as many as `workers` threads at once (a buffer each), every range merged on this
  // thread in item order, then handed to merged(item, range). The items parsed and not
  // yet merged weigh (weight(item)) at most `budget` together, unless one alone weighs
  // more. On this thread alone where the system refuses the threads (a limit of
  // processes or of memory) or a limit of the address space would let the threads'
  // stacks and arenas take more of it than the model itself.
  template <class Parse, class Weight, class Merged>
  void InOrder(uint64_t count, unsigned workers, uint64_t budget, const Parse& parse, const Weight& weight,
               const Merged& merged) {
    if (workers <= 1 || AddressSpaceLimited() || !InParallel(count, workers, budget, parse, weight, merged)) {
      std::vector<uint8_t> buffer;
      Range range;
      for (uint64_t item = 0; item < count; ++item) {
        parse(item, range, buffer);
        Merge(&range);
        merged(item, range);
      }
    }
  }

  // False, with nothing done, where no thread can be had.
  template <class Parse, class Weight, class Merged>
  bool InParallel(uint64_t count, unsigned workers, uint64_t budget, const Parse& parse, const Weight& weight,
                  const Merged& merged) {
    // Items parsed ahead of the merge wait in slots, a bounded number of them.
    const size_t slots = 2 * size_t(workers);
    std::vector<Range> ranges(slots);
    std::vector<bool> parsed(slots, false);
    std::mutex mutex;
    std::condition_variable roomMade;  // for the readers: an item merged
    std::condition_variable itemParsed;  // for this thread
    uint64_t next = 0;
    uint64_t done = 0;
    uint64_t weighing = 0;  // of the items from `done` to `next`
    const auto mayTake = [&]() {
      return next >= count || (next < done + slots && (next == done || weighing + weight(next) <= budget));
    };
    const auto work = [&]() {
      std::vector<uint8_t> buffer;
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        roomMade.wait(lock, mayTake);
        if (next >= count) return;
        const uint64_t item = next++;
        weighing += weight(item);
        lock.unlock();
        parse(item, ranges[item % slots], buffer);
        lock.lock();
        parsed[item % slots] = true;
        // Only the item next in turn wakes the merge.
        if (item == done) itemParsed.notify_one();
      }
    };
    std::vector<std::thread> threads;
    try {
      for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads do the same work; none leaves it to the caller.
      if (threads.empty()) return false;
    }
    for (uint64_t item = 0; item < count; ++item) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        itemParsed.wait(lock, [&]() { return bool(parsed[item % slots]); });
      }
      Merge(&ranges[item % slots]);
      merged(item, ranges[item % slots]);
      std::lock_guard<std::mutex> lock(mutex);
      parsed[item % slots] = false;
      done = item + 1;
      weighing -= weight(item);
      roomMade.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    malloc_trim(0);
    return true;
  }

  // One chunk's records into its range; `stride` chunks are read at once.
  void TakeChunk(uint64_t chunk, size_t chunkSize, unsigned stride, uint8_t* buffer, Range& range) {
    const size_t recordSize = model_->geometry_.recordSize;
    const uint64_t offset = chunk * chunkSize;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(chunkSize, mftSize_ - offset));
    // The chunk this reader takes next is read by the kernel while this one is parsed.
    const uint64_t ahead = offset + uint64_t(stride) * chunkSize;
    if (ahead < mftSize_) AdviseMftBytes(ahead, std::min<uint64_t>(chunkSize, mftSize_ - ahead));
    const int error = ReadMappedBytes(fd_, model_->geometry_.clusterSize, mftRuns_, offset, buffer, size);
    for (size_t at = 0; at + recordSize <= size; at += recordSize) {
      const uint64_t number = (offset + at) / recordSize;
      if (error != 0) {
        Fail(range, number, error);
      } else {
        TakeRecord(range, number, buffer + at);
      }
    }
  }

  void AdviseMftBytes(uint64_t offset, uint64_t size) { AdviseMappedBytes(mftRuns_, offset, size); }

  // Asks the kernel to read bytes of an attribute that will soon be needed.
  void AdviseMappedBytes(const std::vector<NtfsExtent>& runs, uint64_t offset, uint64_t size) {
    const uint64_t cluster = model_->geometry_.clusterSize;
    for (const NtfsExtent& run : runs) {
      if (run.lcn < 0 || run.length > UINT64_MAX / cluster || run.vcn > UINT64_MAX / cluster - run.length) continue;
      const uint64_t start = run.vcn * cluster;
      const uint64_t end = start + run.length * cluster;
      if (offset >= end || offset + size <= start) continue;
      const uint64_t from = std::max(offset, start);
      const uint64_t to = std::min(offset + size, end);
      posix_fadvise(fd_, static_cast<off_t>(static_cast<uint64_t>(run.lcn) * cluster + (from - start)),
                    static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
    }
  }

  void TakeRecord(Range& range, uint64_t number, uint8_t* bytes) {
    const size_t recordSize = model_->geometry_.recordSize;
    Record& record = model_->records_[number];
    record.sequence = static_cast<uint16_t>(ReadLittleEndian(bytes + 0x10, 2));
    if (std::memcmp(bytes, "FILE", 4) != 0) {
      // Never written, or what no sound record is (chkdsk's "BAAD" among them).
      if (!AllZero(bytes, recordSize)) Fail(range, number, EINVAL);
      return;
    }
    if ((ReadLittleEndian(bytes + 0x16, 2) & kMftRecordInUse) == 0) return;
    MftRecordHeader header;
    if (!ParseMftAttributes(bytes, recordSize, &header, &range.attributes)) {
      Fail(range, number, EINVAL);
      return;
    }
    if (header.baseReference != 0) return;  // an extension: taken with its base record
    if (header.hasRecordNumber && header.recordNumber != static_cast<uint32_t>(number)) {
      Fail(range, number, EINVAL);  // a record written in another's place
      return;
    }
    for (const NtfsAttribute& attribute : range.attributes) {
      if (attribute.type == kNtfsAttributeList) {
        record.state = static_cast<uint16_t>((record.state & kExtra) | kInUse);
        range.withLists.push_back(static_cast<uint32_t>(number));
        return;
      }
    }
    std::vector<const NtfsAttribute*> all;
    for (const NtfsAttribute& attribute : range.attributes) all.push_back(&attribute);
    Assemble(range, number, header, all);
  }

  // A file whose attributes lie in several records: its base record, its attribute
  // list and every record the list names, each of which must say it extends this one.
  void AssembleWithList(Range& range, uint32_t number) {
    std::vector<uint8_t> bytes;
    MftRecordHeader header;
    std::vector<NtfsAttribute> attributes;
    int error = ReadRecord(number, &bytes, &header, &attributes);
    if (error != 0) return Fail(range, number, error);
    std::vector<uint8_t> list;
    for (const NtfsAttribute& attribute : attributes) {
      if (attribute.type != kNtfsAttributeList) continue;
      if (attribute.resident) {
        list.assign(attribute.value, attribute.value + attribute.valueLength);
      } else {
        if (attribute.lowestVcn != 0 || attribute.dataSize > kNtfsMaxAttributeListSize)
          return Fail(range, number, EINVAL);
        list.resize(static_cast<size_t>(attribute.dataSize));
        error = ReadMappedBytes(fd_, model_->geometry_.clusterSize, attribute.runs, 0, list.data(), list.size());
        if (error != 0) return Fail(range, number, error);
      }
    }
    std::vector<uint64_t> others;
    if (!ParseAttributeList(list.data(), list.size(), &others) || others.size() > kNtfsMaxExtensionRecords) {
      return Fail(range, number, EINVAL);
    }
    std::vector<std::vector<uint8_t>> extensionBytes;
    std::vector<std::vector<NtfsAttribute>> extensionAttributes;
    for (uint64_t other : others) {
      if (other == number) continue;
      extensionBytes.emplace_back();
      extensionAttributes.emplace_back();
      MftRecordHeader extension;
      error = ReadRecord(other, &extensionBytes.back(), &extension, &extensionAttributes.back());
      if (error != 0) return Fail(range, number, error);
      if (NtfsRecordNumber(extension.baseReference) != number ||
          NtfsSequenceNumber(extension.baseReference) != header.sequence) {
        return Fail(range, number, EINVAL);
      }
    }
    std::vector<const NtfsAttribute*> all;
    for (const NtfsAttribute& attribute : attributes) all.push_back(&attribute);
    for (const std::vector<NtfsAttribute>& more : extensionAttributes) {
      for (const NtfsAttribute& attribute : more) all.push_back(&attribute);
    }
    Assemble(range, number, header, all);
  }

  void Assemble(Range& range, uint64_t number, const MftRecordHeader& header,
                const std::vector<const NtfsAttribute*>& attributes) {
    const NtfsGeometry& geometry = model_->geometry_;
    const NtfsAttribute* information = FirstOf(attributes, kNtfsStandardInformation);
    if (information == nullptr || !information->resident || information->valueLength < kStandardInformationSize) {
      return Fail(range, number, EINVAL);
    }
    uint32_t hardLinks = 0;
    std::vector<StoredStream> streams;
    std::vector<std::pair<size_t, uint64_t>> compressed;
    std::vector<std::pair<size_t, uint32_t>> allocated;  // of the streams that hold other clusters
    std::vector<const NtfsAttribute*> allocation;
    for (const NtfsAttribute* attribute : attributes) {
      if (attribute->type == kNtfsFileName) {
        if (!attribute->resident || attribute->valueLength < 0x42) return Fail(range, number, EINVAL);
        if (attribute->value[0x41] != kNtfsNameDos) ++hardLinks;
      } else if (attribute->type == kNtfsData) {
        if (!attribute->resident && attribute->lowestVcn != 0) continue;  // the sizes stand in the first piece
        // No stream takes more than its volume holds, nor holds more unless it has holes.
        const bool holes = (attribute->flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0;
        if (attribute->allocatedSize > geometry.volumeSize || attribute->compressedSize > geometry.volumeSize ||
            (!holes && attribute->dataSize > geometry.volumeSize) || attribute->name.size() > 255) {
          return Fail(range, number, EINVAL);
        }
        if (!attribute->resident && attribute->allocatedSize % geometry.clusterSize != 0)
          return Fail(range, number, EINVAL);
        StoredStream stream;
        stream.size.set(attribute->dataSize);
        if (!attribute->resident) {
          const uint64_t clusters = attribute->allocatedSize / geometry.clusterSize;
          if (clusters != (attribute->dataSize + geometry.clusterSize - 1) / geometry.clusterSize) {
            stream.kind = kOtherAllocation;
            allocated.emplace_back(streams.size(), static_cast<uint32_t>(clusters));
          }
        }
        stream.flags = attribute->flags;
        stream.nameLength = static_cast<uint8_t>(attribute->name.size());
        if (holes && !attribute->resident) compressed.emplace_back(streams.size(), attribute->compressedSize);
        streams.push_back(stream);
      } else if (attribute->type == kNtfsIndexAllocation && attribute->name == kFileNameIndex) {
        allocation.push_back(attribute);
      }
    }
    if (streams.size() > UINT16_MAX || hardLinks > UINT16_MAX) return Fail(range, number, EINVAL);

    std::vector<uint8_t> reparse;
    if (const NtfsAttribute* point = FirstOf(attributes, kNtfsReparsePoint)) {
      if (point->resident) {
        reparse.assign(point->value, point->value + point->valueLength);
      } else {
        if (point->lowestVcn != 0 || point->dataSize > kMaxReparseSize) return Fail(range, number, EINVAL);
        reparse.resize(static_cast<size_t>(point->dataSize));
        const int error = ReadMappedBytes(fd_, geometry.clusterSize, point->runs, 0, reparse.data(), reparse.size());
        if (error != 0) return Fail(range, number, error);
      }
      if (reparse.size() < 8 || reparse.size() > kMaxReparseSize) return Fail(range, number, EINVAL);
    }
    const NtfsAttribute* objectId = FirstOf(attributes, kNtfsObjectId);
    if (objectId != nullptr && (!objectId->resident || objectId->valueLength < 16)) return Fail(range, number, EINVAL);
    const bool folder = (header.flags & kMftRecordFolder) != 0;
    const NtfsAttribute* root = FirstOf(attributes, kNtfsIndexRoot, kFileNameIndex);
    if (folder && (root == nullptr || !root->resident)) return Fail(range, number, EINVAL);

    Record& record = model_->records_[number];
    record.sequence = header.sequence;
    record.state = static_cast<uint16_t>((record.state & kExtra) | (folder ? kInUse | kFolder : kInUse));
    const uint8_t* value = information->value;
    record.creationTime.set(ReadLittleEndian(value, 8));
    record.writeTime.set(ReadLittleEndian(value + 0x08, 8));
    record.accessTime.set(ReadLittleEndian(value + 0x18, 8));
    record.attributes = static_cast<uint32_t>(ReadLittleEndian(value + 0x20, 4));
    record.hardLinks = static_cast<uint16_t>(hardLinks);
    const uint32_t firstStream = static_cast<uint32_t>(range.streams.size());
    range.firstStreams.emplace_back(static_cast<uint32_t>(number), firstStream);
    record.streams = static_cast<uint16_t>(streams.size());
    size_t named = 0;
    for (const NtfsAttribute* attribute : attributes) {
      if (attribute->type != kNtfsData || (!attribute->resident && attribute->lowestVcn != 0)) continue;
      StoredStream& stream = streams[named];
      bool wide;
      stream.nameAt = AddName(range, attribute->name, kOfStream, firstStream + static_cast<uint32_t>(named++), &wide);
      stream.kind = static_cast<uint8_t>(stream.kind | (attribute->resident ? 1 : 0) | (wide ? kWideName : 0));
    }
    for (const auto& piece : compressed) {
      range.compressedSizes.emplace_back(firstStream + static_cast<uint32_t>(piece.first), piece.second);
    }
    for (const auto& piece : allocated) {
      range.otherAllocations.emplace_back(firstStream + static_cast<uint32_t>(piece.first), piece.second);
    }
    range.streams.insert(range.streams.end(), streams.begin(), streams.end());
    const NtfsAttribute* data = FirstOf(attributes, kNtfsData);
    const bool systemData = !folder && data != nullptr && (record.attributes & kSystemAttribute) != 0;
    if (!reparse.empty() || objectId != nullptr || systemData) {
      Extra& extra = ExtraFor(range, number);
      if (systemData && data->resident) {
        extra.dataHeadKnown = true;
        extra.dataHeadSize = static_cast<uint8_t>(std::min<size_t>(data->valueLength, sizeof(extra.dataHead)));
        std::memcpy(extra.dataHead, data->value, extra.dataHeadSize);
      }
      if (!reparse.empty()) {
        extra.reparseTag = static_cast<uint32_t>(ReadLittleEndian(reparse.data(), 4));
        extra.reparseAt = static_cast<uint32_t>(range.reparseBytes.size());
        extra.reparseSize = static_cast<uint32_t>(reparse.size());
        range.reparseBytes.insert(range.reparseBytes.end(), reparse.begin(), reparse.end());
      }
      if (objectId != nullptr) {
        extra.hasObjectId = true;
        std::memcpy(extra.objectId, objectId->value, 16);
      }
    }
    if (!folder) return;
    if (allocation.empty()) return ListIndex(range, number, root->value, root->valueLength, nullptr, 0, nullptr, 0);
    PendingIndex pending;
    pending.record = static_cast<uint32_t>(number);
    pending.root.assign(root->value, root->value + root->valueLength);
    pending.size = 0;
    const NtfsAttribute* bitmap = FirstOf(attributes, kNtfsBitmap, kFileNameIndex);
    if (bitmap == nullptr) return IndexFails(range, number, EINVAL);
    if (bitmap->resident) {
      pending.bitmap.assign(bitmap->value, bitmap->value + bitmap->valueLength);
    } else {
      // One bit a block: no sound folder's bitmap comes near the size of its record.
      if (bitmap->lowestVcn != 0 || bitmap->dataSize > geometry.volumeSize / 8 / kUpdateSequenceStride) {
        return IndexFails(range, number, EINVAL);
      }
      pending.bitmap.resize(static_cast<size_t>(bitmap->dataSize));
      const int error =
          ReadMappedBytes(fd_, geometry.clusterSize, bitmap->runs, 0, pending.bitmap.data(), pending.bitmap.size());
      if (error != 0) return IndexFails(range, number, error);
    }
    for (const NtfsAttribute* piece : allocation) {
      if (piece->resident) return IndexFails(range, number, EINVAL);
      if (piece->lowestVcn == 0) pending.size = piece->dataSize;
      pending.runs.insert(pending.runs.end(), piece->runs.begin(), piece->runs.end());
    }
    range.pendingIndexes.push_back(std::move(pending));
  }

  void ListPendingIndexes() {
    const NtfsGeometry& geometry = model_->geometry_;
    // The largest first, while the tables are still growing; their room is given back
    // once the rest need far less.
    std::stable_sort(pendingIndexes_.begin(), pendingIndexes_.end(),
                     [](const PendingIndex& a, const PendingIndex& b) { return a.size > b.size; });
    // The blocks of the folders next in turn are read by the kernel meanwhile, many
    // reads at once where they lie apart.
    const auto bytesOf = [&](const PendingIndex& pending) {
      return pending.size > geometry.volumeSize ? 0 : pending.size;
    };
    size_t advised = 0;
    uint64_t advisedBytes = 0;  // of the folders up to `advised`
    uint64_t takenBytes = 0;    // of those merged
    const auto adviseAhead = [&](size_t from) {
      for (; advised < pendingIndexes_.size() && (advised <= from || advisedBytes - takenBytes < kIndexBytesAhead);
           ++advised) {
        const PendingIndex& ahead = pendingIndexes_[advised];
        AdviseMappedBytes(ahead.runs, 0, bytesOf(ahead));
        advisedBytes += bytesOf(ahead);
      }
    };
    adviseAhead(0);
    // Folders taken together up to a size, so that small ones do not each cost a turn.
    std::vector<size_t> batches;  // where each begins
    uint64_t batchBytes = kIndexBatchBytes;
    for (size_t at = 0; at < pendingIndexes_.size(); ++at) {
      if (batchBytes >= kIndexBatchBytes) {
        batches.push_back(at);
        batchBytes = 0;
      }
      batchBytes += bytesOf(pendingIndexes_[at]) + kIndexBatchBytes / 64;
    }
    const auto batchEnd = [&](uint64_t batch) {
      return batch + 1 < batches.size() ? batches[batch + 1] : pendingIndexes_.size();
    };
    // A batch's blocks and names take room while it is listed and waits for its turn:
    // few large folders at once, many small ones.
    std::vector<uint64_t> batchWeights(batches.size(), 0);
    for (size_t batch = 0; batch < batches.size(); ++batch) {
      for (size_t at = batches[batch]; at < batchEnd(batch); ++at) batchWeights[batch] += bytesOf(pendingIndexes_[at]);
    }
    // The threads' room comes on top of the model's: a large model's folders are listed
    // on this thread alone, within the memory that a volume of a million files may take.
    const unsigned workers = model_->MemoryUsed() > kModelBytesForParallelIndexes
                                 ? 1
                                 : static_cast<unsigned>(std::min<uint64_t>(UsableProcessors(), batches.size()));
    InOrder(
        batches.size(), workers,
        kIndexBytesAtOnce,
        [&](uint64_t batch, Range& range, std::vector<uint8_t>& allocation) {
          for (size_t at = batches[batch]; at < batchEnd(batch); ++at) {
            ListPendingIndex(pendingIndexes_[at], range, allocation);
          }
          if (allocation.capacity() > kIndexBatchBytes) std::vector<uint8_t>().swap(allocation);
        },
        [&](uint64_t batch) { return batchWeights[batch]; },
        [&](uint64_t batch, Range& range) {
          const size_t end = batchEnd(batch);
          for (size_t at = batches[batch]; at < end; ++at) {
            takenBytes += bytesOf(pendingIndexes_[at]);
            std::vector<uint8_t>().swap(pendingIndexes_[at].root);
            std::vector<uint8_t>().swap(pendingIndexes_[at].bitmap);
          }
          adviseAhead(end);
          // The room of a range waiting for its next batch would only add up over the slots.
          range = Range();
        });
    std::vector<PendingIndex>().swap(pendingIndexes_);
  }

  // One folder's index blocks read and listed into range; allocation: the reader's buffer.
  void ListPendingIndex(const PendingIndex& pending, Range& range, std::vector<uint8_t>& allocation) {
    const NtfsGeometry& geometry = model_->geometry_;
    if (pending.size > geometry.volumeSize) return IndexFails(range, pending.record, EINVAL);
    if (pending.size < allocation.capacity() / 4) std::vector<uint8_t>().swap(allocation);
    allocation.resize(static_cast<size_t>(pending.size));
    const int error = ReadMappedBytes(fd_, geometry.clusterSize, pending.runs, 0, allocation.data(), allocation.size());
    if (error != 0) return IndexFails(range, pending.record, error);
    ListIndex(range, pending.record, pending.root.data(), pending.root.size(), allocation.data(), allocation.size(),
              pending.bitmap.data(), pending.bitmap.size());
    // The parsed entries, names and all, are not kept while the range waits for its turn.
    std::vector<NtfsIndexEntry>().swap(range.entries);
  }

  // The folder's children as ntfs-3g lists them: node by node as they lie, less the
  // DOS-only names and the volume's own files. A tree out of the collation's order is
  // not sound (a lookup by name would not find all its names).
  void ListIndex(Range& range, uint64_t number, const uint8_t* root, size_t rootSize, uint8_t* allocation,
                 size_t allocationSize, const uint8_t* bitmap, size_t bitmapSize) {
    std::vector<NtfsIndexEntry>& entries = range.entries;
    if (!ListFileNameIndex(root, rootSize, allocation, allocationSize, bitmap, bitmapSize,
                           model_->geometry_.clusterSize, &entries)) {
      return IndexFails(range, number, EINVAL);
    }
    for (size_t i = 1; i < entries.size(); ++i) {
      const std::u16string& before = entries[i - 1].key.name;
      const std::u16string& after = entries[i].key.name;
      if (CollateNtfsNames(before.data(), before.size(), after.data(), after.size(), model_->upcase_) >= 0) {
        return IndexFails(range, number, EINVAL);
      }
    }
    OrderAsNtfs3gLists(&entries);
    const uint32_t first = static_cast<uint32_t>(range.children.size());
    const size_t firstName = range.names.size();
    for (const NtfsIndexEntry& entry : entries) {
      const uint64_t child = NtfsRecordNumber(entry.file);
      if (entry.key.nameSpace == kNtfsNameDos || child < kFirstUserRecord) continue;
      if (child > UINT32_MAX || entry.key.name.empty()) {
        range.children.resize(first);
        // Their names stay in the arena, unused.
        for (size_t i = firstName; i < range.names.size(); ++i) range.names[i].of = kOfNothing;
        return IndexFails(range, number, EINVAL);
      }
      StoredChild stored;
      stored.record = static_cast<uint32_t>(child);
      stored.sequence = NtfsSequenceNumber(entry.file);
      stored.nameLength = static_cast<uint8_t>(entry.key.name.size());
      bool wide;
      stored.nameAt = AddName(range, entry.key.name, kOfChild, static_cast<uint32_t>(range.children.size()), &wide);
      stored.kind = static_cast<uint8_t>(entry.key.nameSpace | (wide ? kWideName : 0));
      range.children.push_back(stored);
    }
    ExtraFor(range, number);
    range.listings.push_back(
        Range::Listing{static_cast<uint32_t>(number), first, static_cast<uint32_t>(range.children.size() - first)});
  }

  // Where the name now lies among the range's; *wide: it needs two bytes a unit.
  uint32_t AddName(Range& range, const std::u16string& name, uint8_t of, uint32_t item, bool* wide) {
    *wide = false;
    for (char16_t unit : name) *wide = *wide || unit >= 0x100;
    const uint32_t at = static_cast<uint32_t>(range.units.size());
    range.units.insert(range.units.end(), name.begin(), name.end());
    range.names.push_back(Range::NameRef{at, item, static_cast<uint8_t>(name.size()), of});
    return at;
  }

  // Where the name now lies in the model's arena.
  uint32_t AddModelName(const char16_t* name, size_t length, bool wide) {
    const size_t bytes = length * (wide ? 2 : 1);
    std::vector<std::unique_ptr<uint8_t[]>>& chunks = model_->nameChunks_;
    if (chunks.empty() || kNameChunkBytes - model_->nameChunkUsed_ < bytes) {
      chunks.emplace_back(new uint8_t[kNameChunkBytes]);
      model_->nameChunkUsed_ = 0;
    }
    uint8_t* out = chunks.back().get() + model_->nameChunkUsed_;
    for (size_t i = 0; i < length; ++i) {
      if (wide) {
        out[2 * i] = static_cast<uint8_t>(name[i]);
        out[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
      } else {
        out[i] = static_cast<uint8_t>(name[i]);
      }
    }
    const size_t at = (chunks.size() - 1) * kNameChunkBytes + model_->nameChunkUsed_;
    model_->nameChunkUsed_ += bytes;
    return static_cast<uint32_t>(at);
  }

  // The range's Extra of a record; a record's are all made while it is taken.
  Extra& ExtraFor(Range& range, uint64_t number) {
    if (range.extras.empty() || range.extras.back().first != number) {
      range.extras.emplace_back(static_cast<uint32_t>(number), Extra());
    }
    return range.extras.back().second;
  }

  Extra& ModelExtraFor(uint32_t number) {
    Record& record = model_->records_[number];
    if ((record.state & kExtra) == 0) {
      record.state |= kExtra;
      model_->extraOf_.emplace(number, static_cast<uint32_t>(model_->extras_.size()));
      model_->extras_.emplace_back();
      return model_->extras_.back();
    }
    return model_->extras_[model_->extraOf_.find(number)->second];
  }

  // The range's tables appended to the model's, its offsets made the model's; the range
  // is left empty.
  void Merge(Range* range) {
    NtfsVolumeModel& model = *model_;
    const uint32_t streamBase = static_cast<uint32_t>(model.streams_.size());
    const uint32_t childBase = static_cast<uint32_t>(model.children_.size());
    const uint32_t reparseBase = static_cast<uint32_t>(model.reparseBytes_.size());
    for (const Range::NameRef& name : range->names) {
      StoredStream* stream = name.of == kOfStream ? &range->streams[name.item] : nullptr;
      StoredChild* child = name.of == kOfChild ? &range->children[name.item] : nullptr;
      bool wide = false;
      for (size_t i = 0; i < name.length; ++i) wide = wide || range->units[name.at + i] >= 0x100;
      const uint32_t at = AddModelName(range->units.data() + name.at, name.length, wide);
      if (stream != nullptr) stream->nameAt = at;
      if (child != nullptr) child->nameAt = at;
    }
    for (const StoredStream& stream : range->streams) model.streams_.push_back(stream);
    for (const StoredChild& child : range->children) model.children_.push_back(child);
    for (const auto& first : range->firstStreams) model.records_[first.first].firstStream = streamBase + first.second;
    for (const auto& size : range->compressedSizes)
      model.compressedSizes_.emplace_back(streamBase + size.first, size.second);
    for (const auto& other : range->otherAllocations) {
      model.otherAllocations_.emplace_back(streamBase + other.first, other.second);
    }
    model.reparseBytes_.insert(model.reparseBytes_.end(), range->reparseBytes.begin(), range->reparseBytes.end());
    for (const auto& made : range->extras) {
      const Extra& from = made.second;
      const bool had = (model.records_[made.first].state & kExtra) != 0;
      Extra& extra = ModelExtraFor(made.first);
      if (!had) {
        extra = from;
        if (extra.reparseSize != 0) extra.reparseAt += reparseBase;
      } else {
        // A record taken again after the pass: only its errors and its index are new.
        if (from.error != 0) extra.error = from.error;
        if (from.indexError != 0) extra.indexError = from.indexError;
      }
    }
    for (const Range::Listing& listing : range->listings) {
      Extra& extra = ModelExtraFor(listing.record);
      extra.firstChild = childBase + listing.firstChild;
      extra.children = listing.children;
    }
    withLists_.insert(withLists_.end(), range->withLists.begin(), range->withLists.end());
    for (PendingIndex& pending : range->pendingIndexes) pendingIndexes_.push_back(std::move(pending));
    range->Clear();
  }

  void Fail(Range& range, uint64_t number, int error) {
    Record& record = model_->records_[number];
    record.state = static_cast<uint16_t>((record.state & kExtra) | kInUse | kFailed);
    record.streams = 0;
    ExtraFor(range, number).error = error;
  }

  void IndexFails(Range& range, uint64_t number, int error) { ExtraFor(range, number).indexError = error; }

  int fd_;
  NtfsVolumeModel* model_;
  std::vector<NtfsExtent> mftRuns_;
  uint64_t mftSize_ = 0;
  std::vector<uint32_t> withLists_;
  std::vector<PendingIndex> pendingIndexes_;
};

int NtfsVolumeModel::Open(int fd, std::unique_ptr<NtfsVolumeModel>* model) {
  std::unique_ptr<NtfsVolumeModel> built(new NtfsVolumeModel());
  Builder builder(fd, built.get());
  const int error = builder.Build();
  if (error != 0) return error;
  *model = std::move(built);
  return 0;
}

const NtfsVolumeModel::Record* NtfsVolumeModel::Find(uint64_t reference, int* error) const {
  const uint64_t number = NtfsRecordNumber(reference);
  const uint16_t sequence = NtfsSequenceNumber(reference);
  if (number >= records_.size() || (records_[number].state & kInUse) == 0) {
    *error = ENOENT;
    return nullptr;
  }
  const Record& record = records_[number];
  if (sequence != 0 && sequence != record.sequence) {
    *error = ESTALE;
    return nullptr;
  }
  *error = (record.state & kFailed) != 0 ? ExtraOf(number).error : 0;
  return *error == 0 ? &record : nullptr;
}

std::u16string NtfsVolumeModel::Name::ToUtf16() const {
  std::u16string text(length, u'\0');
  for (size_t i = 0; i < length; ++i) text[i] = (*this)[i];
  return text;
}

NtfsVolumeModel::Name NtfsVolumeModel::NameAt(uint32_t at, size_t length, bool wide) const {
  Name name;
  if (length != 0) name.bytes = nameChunks_[at / kNameChunkBytes].get() + at % kNameChunkBytes;
  name.length = length;
  name.wide = wide;
  return name;
}

int NtfsVolumeModel::Look(uint64_t reference, Entry* entry) const {
  int error;
  const Record* record = Find(reference, &error);
  if (record == nullptr) return error;
  *entry = Entry();
  entry->folder = (record->state & kFolder) != 0;
  entry->attributes = record->attributes;
  entry->creationTime = record->creationTime.get();
  entry->accessTime = record->accessTime.get();
  entry->writeTime = record->writeTime.get();
  entry->hardLinks = record->hardLinks;
  entry->streams = record->streams;
  if ((record->state & kExtra) != 0) {
    const Extra& extra = ExtraOf(NtfsRecordNumber(reference));
    entry->reparseTag = extra.reparseTag;
    if (extra.reparseSize != 0) entry->reparseData = Bytes{reparseBytes_.data() + extra.reparseAt, extra.reparseSize};
    entry->hasObjectId = extra.hasObjectId;
    std::memcpy(entry->objectId, extra.objectId, sizeof(entry->objectId));
    entry->dataHeadKnown = extra.dataHeadKnown;
    entry->dataHeadSize = extra.dataHeadSize;
    std::memcpy(entry->dataHead, extra.dataHead, sizeof(entry->dataHead));
  }
  return 0;
}

NtfsVolumeModel::Stream NtfsVolumeModel::StreamOf(uint64_t reference, size_t index) const {
  const Record& record = records_[NtfsRecordNumber(reference)];
  const uint32_t at = record.firstStream + static_cast<uint32_t>(index);
  const StoredStream& stored = streams_[at];
  Stream stream;
  stream.name = NameAt(stored.nameAt, stored.nameLength, (stored.kind & kWideName) != 0);
  stream.resident = (stored.kind & 1) != 0;
  stream.flags = stored.flags;
  stream.size = stored.size.get();
  const uint64_t cluster = geometry_.clusterSize;
  if ((stored.kind & kOtherAllocation) != 0) {
    const auto other = std::lower_bound(otherAllocations_.begin(), otherAllocations_.end(), std::make_pair(at, 0u));
    if (other != otherAllocations_.end() && other->first == at) stream.allocated = uint64_t(other->second) * cluster;
  } else if (!stream.resident) {
    stream.allocated = (stream.size + cluster - 1) / cluster * cluster;
  }
  // Only a stream with holes outside its record has a size of what it uses.
  if (!stream.resident && (stream.flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0) {
    const auto found =
        std::lower_bound(compressedSizes_.begin(), compressedSizes_.end(), std::make_pair(at, uint64_t(0)));
    if (found != compressedSizes_.end() && found->first == at) stream.compressed = found->second;
  }
  return stream;
}

void NtfsVolumeModel::PrefetchRecord(uint64_t reference) const {
  const uint64_t number = NtfsRecordNumber(reference);
  if (number < records_.size()) __builtin_prefetch(&records_[number]);
}

void NtfsVolumeModel::PrefetchStreams(uint64_t reference) const {
  const uint64_t number = NtfsRecordNumber(reference);
  if (number >= records_.size() || records_[number].streams == 0) return;
  const uint32_t first = records_[number].firstStream;
  if (first < streams_.size()) __builtin_prefetch(&streams_[first]);
}

int NtfsVolumeModel::Children(uint64_t reference, size_t* count) const {
  int error;
  const Record* record = Find(reference, &error);
  if (record == nullptr) return error;
  if ((record->state & kFolder) == 0) return ENOTDIR;
  if ((record->state & kExtra) == 0) return EINVAL;  // every folder whose index was read has one
  const Extra& extra = ExtraOf(NtfsRecordNumber(reference));
  if (extra.indexError != 0) return extra.indexError;
  *count = extra.children;
  return 0;
}

NtfsVolumeModel::Child NtfsVolumeModel::ChildOf(uint64_t reference, size_t index) const {
  const StoredChild& stored = children_[ExtraOf(NtfsRecordNumber(reference)).firstChild + index];
  Child child;
  child.reference = (uint64_t(stored.sequence) << 48) | stored.record;
  child.name = NameAt(stored.nameAt, stored.nameLength, (stored.kind & kWideName) != 0);
  child.nameSpace = static_cast<uint8_t>(stored.kind & ~kWideName);
  return child;
}

size_t NtfsVolumeModel::MemoryUsed() const {
  // A node of the map: its pair, its link and its hash, besides its bucket.
  const size_t extraNodes = extraOf_.size() * (sizeof(std::pair<uint32_t, uint32_t>) + 2 * sizeof(void*)) +
                            extraOf_.bucket_count() * sizeof(void*);
  return records_.capacity() * sizeof(Record) + extras_.capacity() * sizeof(Extra) + extraNodes + streams_.bytes() +
         compressedSizes_.capacity() * sizeof(compressedSizes_[0]) +
         otherAllocations_.capacity() * sizeof(otherAllocations_[0]) + children_.bytes() +
         nameChunks_.size() * kNameChunkBytes + reparseBytes_.capacity() + upcase_.capacity() * sizeof(char16_t);
}
