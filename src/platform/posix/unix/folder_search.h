// The object behind a folder search handle, and the open listings of a walk.
//
// A walk holds one listing per level of its path. So that a deep tree costs neither a
// descriptor nor a listing buffer per level, only the deepest few listings hold them;
// an outer one is parked (descriptor closed, buffer dropped, the place in the listing
// kept) and taken up again from its sub-folder's descriptor ("..", checked to be the
// same folder) when the listing of that sub-folder is closed.
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "entry_facts.h"
#include "folder_anchors.h"
#include "layer_objects.h"
#include "read_ahead.h"
#include "win32_posix.h"

// What a listing's last folder entry was, so that a descent into it can be checked.
struct ListedFolder {
  std::string name;  // empty: none yet
  uint64_t inode = 0;
  MountKey mount;
};

struct FolderSearch;

// The entry that a listing handed out last. The calls that the walk makes on that
// entry's path at once (CreateFileW, FindFirstStreamW, the listing of a sub-folder)
// find it here by its path alone and take its facts and its place from here: no
// path is encoded or looked up again, and its statx is not made again. Only the
// deepest listing's is ever asked for, so there is one for all listings, which keeps a
// deep tree's listings small.
struct ListedEntry {
  FolderSearch* listing = nullptr;  // whose entry it is; null: none
  uint32_t position = 0;            // of its record in the listing's buffer
  std::string name;                 // UTF-8, as listed
  size_t wideLength = 0;
  wchar_t wideName[MAX_PATH];  // as the record holds it
  struct statx info;           // the listing's statx of it
  EntryFacts facts;
  // The size query of its extended attribute names, when a helper has made it.
  bool listSizeKnown = false;
  ssize_t listSize = 0;
  // A symbolic link's text, when a helper has read it (-1: not read).
  int linkTextLength = -1;
  char linkText[kFetchedLinkRoom];
};

// A search of FindFirstFileW: the open folder and the place in its listing.
struct FolderSearch : LayerObject {
  static constexpr Kind kKind = Kind::FolderSearch;
  FolderSearch() : LayerObject(kKind) {}
  ~FolderSearch() override {
    EndReadAhead(&readAhead);
    if (registered) UnregisterFolderAnchor(folderPath, anchor.get());
  }
  // Takes the folder's descriptor; it closes when neither the search nor a call
  // resolving a path against it holds it any more.
  void Hold(int descriptor) { HoldAnchor(std::make_shared<FolderAnchor>(descriptor)); }
  void HoldAnchor(const std::shared_ptr<FolderAnchor>& folder) {
    fd = folder->fd();
    anchor = folder;
  }
  void Release() {
    if (registered) UnregisterFolderAnchor(folderPath, anchor.get());
    registered = false;
    anchor.reset();
    fd = -1;
  }
  int fd = -1;
  std::shared_ptr<FolderAnchor> anchor;
  bool registered = false;
  // UTF-8, as given (the registry's key; the path fallback without /proc); empty while parked.
  std::string folderPath;
  // The pattern without its final "*": an entry's path is this and its name. Empty while parked.
  std::wstring widePrefix;
  // The facts of the folder itself, which its "." and ".." entries show.
  EntryFacts folderFacts;
  uint64_t folderInode = 0;
  MountKey folderMount;
  // Not value-initialised: the kernel writes what is read.
  std::unique_ptr<char[]> buffer;
  uint32_t bufferCapacity = 0;
  // The buffer holds the folder's last records: no read follows them.
  bool atEnd = false;
  // What helpers fetch for the buffer's records.
  std::weak_ptr<ListingReadAhead> readAhead;
  uint32_t position = 0;
  uint32_t end = 0;
  bool finished = false;  // no more getdents64 calls: end reached or the listing broke
  bool dotGiven = false;  // FindFirstFileW gave "." already
  // The record at this place in the buffer was described when the listing opened:
  // its statx, or the errno of that statx.
  uint32_t describedAt = UINT32_MAX;
  std::unique_ptr<FetchedFacts> described;
  // A getdents64 failure met when the listing opened, reported where it would have been read.
  int openingReadError = 0;
  // Where the listing goes on: the offset after the last record taken from the buffer.
  int64_t resumeOffset = 0;
  // Parked: no descriptor, no buffer, no path (see the top of this file).
  bool parked = false;
  // The error of a parked listing that could not be taken up again, reported once.
  DWORD lostError = ERROR_SUCCESS;
  // The listing of the folder that holds this one directly, when it is open; and how
  // long that folder's path is in folderPath.
  FolderSearch* parent = nullptr;
  size_t parentPathLength = 0;
  size_t parentWidePrefixLength = 0;
  uint32_t openChildren = 0;
  size_t listIndex = 0;  // in the open listings
  ListedFolder lastFolder;
};

// The last entry that a listing handed out (see ListedEntry).
ListedEntry& LastListedEntry();
// The last entry that this listing handed out, or null when another listing has
// handed one out since.
inline ListedEntry* CurrentEntryOf(FolderSearch* search) {
  ListedEntry& entry = LastListedEntry();
  return entry.listing == search ? &entry : nullptr;
}

// Null for anything but a folder search.
inline FolderSearch* AsFolderSearch(HANDLE handle) { return AsLayerObject<FolderSearch>(handle); }

// A listing that has just opened its folder joins the open listings; outer ones may
// be parked.
void AddOpenListing(FolderSearch* search);
// A listing that is closed leaves them; its parent, when parked, is taken up again.
void RemoveOpenListing(FolderSearch* search);
// The open listing whose descriptor a path was resolved against, or null.
FolderSearch* ListingOf(const FolderAnchor* anchor);
// The deepest open listing when the path (length characters) is that of its current
// entry, else null.
FolderSearch* ListingNaming(const wchar_t* path, size_t length);
