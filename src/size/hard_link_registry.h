// The hard-link registry: multiply-linked files keyed by their volume and their object
// identifier, or their file index where the volume gives no object identifier.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "win32.h"

class FolderSizeCalculator;

struct ObjectId {
  BYTE bytes[16];
};

// What identifies a multiply-linked file across the walk: its volume's serial number
// (big-endian), the kind of identifier, then the identifier. A read-only volume, or one
// without object identifiers, gives none; the file index stands in, and the kind byte keeps
// an index from ever equalling an object identifier. Two clones of a volume hold the same
// object identifiers; their serial numbers keep their files apart.
struct HardLinkKey {
  enum Kind : BYTE { kObjectId = 0, kFileIndex = 1 };
  BYTE bytes[21];  // volume 0-3, kind 4, identifier 5-20

  static HardLinkKey Of(DWORD volumeSerialNumber, Kind kind, const BYTE identifier[16]);
  // Byte-wise order: byte 0 is the most significant, every byte unsigned. So the records
  // of one volume stay in the order of their object identifiers.
  bool operator<(const HardLinkKey& other) const { return memcmp(bytes, other.bytes, sizeof(bytes)) < 0; }
  bool operator==(const HardLinkKey& other) const { return memcmp(bytes, other.bytes, sizeof(bytes)) == 0; }
};

// The paths under which the walk met one file, in the order met, as compact as the listing
// allows: each one in UTF-8 with a 0 byte after it, one after the other. A path that UTF-8
// does not give back unchanged (one with a lone surrogate, say) is kept wide and stands in
// the row as an empty entry, which no path makes.
class HardLinkNames {
 public:
  void Add(const wchar_t* path);
  // The paths, wide again, in the order added.
  std::vector<std::wstring> Paths() const;

 private:
  std::string utf8_;
  std::unique_ptr<std::vector<std::wstring>> wide_;  // made for the first wide path
};

// A record is its counts; its names, which only a listing needs, are kept beside it.
struct HardLinkRecord {
  DWORD linkCount;
  DWORD seenCount;
  ULONGLONG size;
};

// Every bit of a key mixed into a hash: keys made of a device and an inode differ in a few
// low bits only.
struct HardLinkKeyHash {
  size_t operator()(const HardLinkKey& key) const;
};

// The records of the registry, one per key: found by key while the walk runs, visited in key
// order after it. A record costs little more than its own bytes: the records lie one after the
// other in blocks, an open-addressing index of their positions finds them by key, and the key
// order is made once, when it is asked for.
class HardLinkTable {
 public:
  using Entry = std::pair<HardLinkKey, HardLinkRecord>;

  // The record under key; null when there is none.
  HardLinkRecord* Find(const HardLinkKey& key);
  // A new record, zeroed, under a key that has none yet.
  HardLinkRecord& Add(const HardLinkKey& key);
  size_t size() const { return entries_.size(); }
  // Every record, in key order.
  const std::deque<Entry>& InKeyOrder();

  // The names kept for a key, made empty on first use (-l, -la).
  HardLinkNames& NamesOf(const HardLinkKey& key) { return names_[key]; }
  // The names kept for a key; null when none were.
  const HardLinkNames* KeptNamesOf(const HardLinkKey& key) const;

 private:
  size_t SlotOf(const HardLinkKey& key) const;
  void Index(size_t slotCount);

  std::deque<Entry> entries_;
  bool sorted_ = true;
  // Per slot the record's position + 1, 0 where free; a power of two in size, at most 7/8 used.
  std::vector<uint32_t> slots_;
  std::unordered_map<HardLinkKey, HardLinkNames, HardLinkKeyHash> names_;
};

// The object identifier of the open file; created by the file system when the file has none.
bool GetObjectId(HANDLE handle, ObjectId* key);

// The system's query of a file's 128-bit identity (Windows 8 and later), looked up at run time.
typedef BOOL(WINAPI* FileIdFunction)(HANDLE file, int informationClass, LPVOID record, DWORD size);

// The key of the open file that `information` describes: its object identifier where the
// volume gives one, else its 128-bit file identity (through fileIdOf, when not null), else
// its 64-bit file index. False, with the object identifier's failure in the last error,
// when none of them identifies the file.
bool GetHardLinkKey(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information, FileIdFunction fileIdOf,
                    HardLinkKey* key);

// The listing of one record for -l and -la, with the header before the first record printed;
// names are those kept for the record.
void PrintHardLinkRecord(bool& headerPending, const FolderSizeCalculator* calculator, const HardLinkRecord& record,
                         const HardLinkNames* names);
