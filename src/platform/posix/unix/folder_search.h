// A folder listing from its open to its close, and the open listings of a walk.
//
// A listing opens its folder, reads its records (getdents64), describes each entry
// (one statx, or what a read-ahead helper fetched for it: read_ahead.h), opens the
// sub-folders the walk goes into relative to itself, and parks and takes itself up
// again. Its Win32 surface (find_files.cpp) only checks arguments, fills the find data
// and maps the errno values this module returns.
//
// A walk holds one listing per level of its path. So that a deep tree costs neither a
// descriptor nor a listing buffer per level, only the deepest listings hold them (as
// many as the limit of open descriptors leaves room for, 64 to 128);
// an outer one is parked (its hold on the descriptor let go, buffer dropped, the place
// in the listing kept) and taken up again from its sub-folder's descriptor ("..",
// checked to be the same folder) when the listing of that sub-folder is closed. The
// outermost few parked ones that have a read-ahead keep it and their buffer (the
// read-ahead holds the folder open meanwhile): what the helpers made for the rest of
// the buffer is used, and the listing goes on after the buffer's last record.
// A listing's descriptor is held by its FolderAnchor, which the listing, the
// ResolvedPaths made against it and a read-ahead share: it closes when the last of
// them lets go (read_ahead.h tells who that may be).
//
// Every object here is the walk's thread's alone (read_ahead.h).
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "entry_facts.h"
#include "folder_anchors.h"
#include "layer_objects.h"
#include "ntfs_records.h"
#include "read_ahead.h"
#include "win32_posix.h"

class FolderSearch;

// The entry that a listing handed out last. The calls that the walk makes on that
// entry's path at once (CreateFileW, FindFirstStreamW, the listing of a sub-folder)
// find it here by its path alone (ListedEntryNamed) and take its facts and its place
// from here: no path is encoded or looked up again, and its statx is not made again.
// Only the deepest listing's is ever asked for, so there is one for all listings, which
// keeps a deep tree's listings small. After a failed entry it holds that entry's name
// (listing is then null).
struct ListedEntry {
  FolderSearch* listing = nullptr;  // whose entry it is; null: none
  uint32_t position = 0;            // of its record in the listing's buffer
  std::string name;                 // UTF-8, as listed
  size_t wideLength = 0;
  wchar_t wideName[MAX_PATH];  // as the record holds it
  struct statx info;           // the listing's statx of it
  EntryFacts facts;
  MoreFacts more;  // what a helper fetched beyond the statx
  // Where its facts are its MFT record's (ntfs_records.h): the volume's model and the
  // record's reference; info then holds only the type, inode, link count, size and mount.
  const NtfsVolumeModel* records = nullptr;
  uint64_t reference = 0;
  NtfsVolumeModel::Entry record;  // what the record's look-up gave, for the calls on the entry
};

// The last entry that a listing handed out (see ListedEntry).
const ListedEntry& LastListedEntry();

// The length of a path that is told by its terminator alone.
constexpr size_t kTerminatedPath = SIZE_MAX;

// The entry that the deepest open listing has just handed out, when path (length
// characters, or up to its terminator) is that listing's folder and the entry's name;
// else null. The one test by which a call takes an entry from its listing.
const ListedEntry* ListedEntryNamed(const wchar_t* path, size_t length = kTerminatedPath);
// Whether the listed entry's facts are those its path reaches, followed or not: a file
// or a folder on its listing's own mount (no link, no mount point).
bool ReachedAsListed(const ListedEntry& entry);

// What Next handed out.
enum class Listed {
  Entry,        // the next entry, now LastListedEntry()
  Dot,          // the folder's "." (its facts: folderFacts())
  DotDot,       // its "..", shown with the same facts
  End,          // no more entries
  FailedEntry,  // an entry that could not be described (its name in LastListedEntry()); the listing goes on
  Failed,       // the listing broke or was lost: reported once, then End
};

// A search of FindFirstFileW: the open folder and the place in its listing.
class FolderSearch : public LayerObject {
 public:
  static constexpr Kind kKind = Kind::FolderSearch;
  ~FolderSearch() override;
  FolderSearch(const FolderSearch&) = delete;
  FolderSearch& operator=(const FolderSearch&) = delete;

  // The listing of the sub-folder that the deepest listing has just handed out (entry,
  // a folder on that listing's mount), opened relative to it: it must be the object
  // listed. widePrefix: the pattern without its "*". 0 or the errno (ENOENT: not the
  // folder listed any more).
  static int OpenListedSubFolder(const ListedEntry& entry, const wchar_t* widePrefix, size_t prefixLength,
                                 std::unique_ptr<FolderSearch>* search);
  // The listing of the folder at folderPath (UTF-8, as given), its "." handed out. 0 or
  // the errno: ENOTDIR only when folderPath itself is no folder, ENOENT also for a path
  // that leads through no folder, ENOTSUP for a folder that ntfs-3g cannot resolve.
  static int OpenFolder(const std::string& folderPath, const wchar_t* widePrefix, size_t prefixLength,
                        std::unique_ptr<FolderSearch>* search);
  // The one entry name of the folder at folderPath, described as its listing would show
  // it (LastListedEntry()), in a search that lists nothing more. 0 or the errno: ENOENT
  // for a missing entry, ENOTDIR for a missing folder.
  static int DescribeOne(const std::string& folderPath, const std::string& name, std::unique_ptr<FolderSearch>* search);

  // The next entry; *error: the errno of FailedEntry or Failed.
  Listed Next(int* error);

  // The facts of the folder itself, which its "." and ".." show.
  const EntryFacts& folderFacts() const { return folderFacts_; }
  // The folder's descriptor holder and its path (UTF-8, as given); empty while parked.
  const std::shared_ptr<FolderAnchor>& anchor() const { return anchor_; }
  const std::string& folderPath() const { return folderPath_; }
  const MountKey& folderMount() const { return folderKey_.mount; }

 private:
  FolderSearch() : LayerObject(kKind) {}

  // Takes the folder's descriptor (see the top of this file).
  void Hold(int descriptor) { HoldAnchor(std::make_shared<FolderAnchor>(descriptor)); }
  void HoldAnchor(const std::shared_ptr<FolderAnchor>& folder);
  void HoldPending(const std::shared_ptr<FolderAnchor>& folder);
  int EnsureDescriptor();
  void Release();
  void Register();
  int NoteFolder(struct statx* info);
  int Describe(const char* name, size_t nameLength, const FetchedFacts* fetched, const EntryFacts* recorded = nullptr,
               uint64_t recordedInode = 0);
  int FillBuffer();
  void StartReadingAhead();
  void ReadOnAhead();
  int OpenSubFolderOf(const FolderSearch& parent, const ListedEntry& listed, bool* sameMount);
  bool IsListedFolder(const ListedEntry& listed, bool sameMount, ObjectKey* opened) const;
  int DescribeFirstEntry();
  void UseRecords(const struct statx& folder);
  Listed NextFromRecords(int* error);
  int DescribeRecord(const NtfsVolumeModel::Child& child);

  // The open listings (folder_search.cpp).
  void AddToOpenListings();
  void RemoveFromOpenListings();
  void Park();
  void TakeUp(const FolderSearch& child);
  int64_t OffsetAfter() const;
  static void ParkOuterListings();
  friend const ListedEntry* ListedEntryNamed(const wchar_t* path, size_t length);

  // -1 also while the anchor's descriptor is pending (a listing from the records).
  int fd_ = -1;
  std::shared_ptr<FolderAnchor> anchor_;
  bool registered_ = false;
  // UTF-8, as given (the registry's key; the path fallback without /proc); empty while parked.
  std::string folderPath_;
  // The pattern without its final "*": an entry's path is this and its name. Empty while parked.
  std::wstring widePrefix_;
  EntryFacts folderFacts_;
  ObjectKey folderKey_;
  // Not value-initialised: the kernel writes what is read.
  std::unique_ptr<char[]> buffer_;
  uint32_t bufferCapacity_ = 0;
  // The buffer holds the folder's last records: no read follows them.
  bool atEnd_ = false;
  // What helpers fetch for the buffer's records, and the records after them when a
  // helper reads those (the walk then reads none itself until it has taken them).
  std::weak_ptr<ListingReadAhead> readAhead_;
  std::shared_ptr<NextRecordsAhead> nextRecords_;
  uint32_t position_ = 0;
  uint32_t end_ = 0;
  bool finished_ = false;  // no more getdents64 calls: end reached or the listing broke
  bool dotGiven_ = false;  // the open gave "." already
  // The record at this place in the buffer was described when the listing opened:
  // its statx, or the errno of that statx.
  uint32_t describedAt_ = UINT32_MAX;
  std::unique_ptr<FetchedFacts> described_;
  // A getdents64 failure met when the listing opened, reported where it would have been read.
  int openingReadError_ = 0;
  // Where the listing goes on: the offset after the last record taken from the buffer.
  int64_t resumeOffset_ = 0;
  // Parked: no descriptor, no buffer, no path (see the top of this file).
  bool parked_ = false;
  // Parked with its buffer and read-ahead kept, so that what helpers made for the rest
  // of its listing is not lost: the read-ahead holds its own descriptor meanwhile.
  bool keptAhead_ = false;
  // The errno of a parked listing that could not be taken up again, reported once.
  int lostError_ = 0;
  // The listing of the folder that holds this one directly, when it is open; and how
  // long that folder's path is in folderPath_.
  FolderSearch* parent_ = nullptr;
  size_t parentPathLength_ = 0;
  size_t parentWidePrefixLength_ = 0;
  uint32_t openChildren_ = 0;
  size_t listIndex_ = 0;  // in the open listings
  // The listing's last folder entry, so that a listing of it by its path can be checked
  // to be of that very folder.
  std::string lastFolderName_;  // empty: none yet
  ObjectKey lastFolder_;
  // A listing answered from its volume's records (ntfs_records.h): the folder's record,
  // its statx, its children and the next one to hand out.
  NtfsRecords records_;
  struct statx recordsFolder_;
  size_t recordChildren_ = 0;
  size_t nextChild_ = 0;
  bool dotDotGiven_ = false;
};

// Null for anything but a folder search.
inline FolderSearch* AsFolderSearch(HANDLE handle) { return AsLayerObject<FolderSearch>(handle); }
