// The open listings of a walk: which hold their descriptor, parking and taking up.
#include "folder_search.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cwchar>
#include <vector>

namespace {

// Listings that keep their descriptor and buffer while deeper ones are open: enough
// for the depth of nearly every real tree, where taking a listing up again costs calls.
// Below PATH_MAX, that is: a held listing also keeps its path, so a deeper walk holds
// few and its memory grows with its depth alone.
constexpr size_t kHeldListings = 64;
constexpr size_t kHeldListingsOfLongPaths = 8;

// The open folder listings, in the order they were opened (a walk opens and closes
// them as a stack).
struct OpenListings {
  std::vector<FolderSearch*> searches;
  size_t held = 0;             // how many hold their descriptor
  size_t firstUnparked = 0;    // every listing before it is parked
};

OpenListings& TheOpenListings() {
  static OpenListings* listings = new OpenListings;  // a search may be closed at exit
  return *listings;
}

// Parks the outermost held listing that a deeper open listing lies in, while more than
// the limit above hold their descriptor.
void ParkOuterListings() {
  OpenListings& listings = TheOpenListings();
  const FolderSearch* deepest = listings.searches.empty() ? nullptr : listings.searches.back();
  const size_t limit =
      deepest != nullptr && deepest->folderPath.size() >= PATH_MAX ? kHeldListingsOfLongPaths : kHeldListings;
  size_t at = listings.firstUnparked;
  while (listings.held > limit && at < listings.searches.size()) {
    FolderSearch* search = listings.searches[at];
    if (search->parked) {
      if (at == listings.firstUnparked) ++listings.firstUnparked;
      ++at;
      continue;
    }
    if (search->openChildren == 0 || search->fd < 0) {
      ++at;
      continue;
    }
    search->Release();
    EndReadAhead(&search->readAhead);
    search->buffer.reset();
    search->atEnd = false;  // the records not taken yet are read again where the listing goes on
    search->position = search->end = 0;
    std::string().swap(search->folderPath);
    std::wstring().swap(search->widePrefix);
    if (LastListedEntry().listing == search) LastListedEntry().listing = nullptr;
    search->parked = true;
    --listings.held;
    if (at == listings.firstUnparked) ++listings.firstUnparked;
    ++at;
  }
}

// Takes a parked listing up again from the descriptor of a folder that lies in it.
void TakeUpParkedListing(FolderSearch* search, const FolderSearch& child) {
  OpenListings& listings = TheOpenListings();
  search->parked = false;
  if (search->listIndex < listings.firstUnparked) listings.firstUnparked = search->listIndex;
  const int fd = child.fd < 0 ? -1 : openat(child.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct statx now;
  bool same = fd >= 0 && statx(fd, "", AT_EMPTY_PATH, STATX_INO, &now) == 0 && now.stx_ino == search->folderInode &&
              makedev(now.stx_dev_major, now.stx_dev_minor) == search->folderMount.device;
  if (same && !search->finished) same = lseek(fd, search->resumeOffset, SEEK_SET) >= 0;
  if (!same) {
    // The folder is no longer where its sub-folder is: the rest of its listing is lost.
    if (fd >= 0) close(fd);
    if (!search->finished) search->lostError = ERROR_PATH_NOT_FOUND;
    search->finished = true;
    return;
  }
  search->Hold(fd);
  search->anchor->NoteVolume(search->folderMount);
  search->folderPath = child.folderPath.substr(0, child.parentPathLength);
  search->widePrefix = child.widePrefix.substr(0, child.parentWidePrefixLength);
  RegisterFolderAnchor(search->folderPath, search->anchor);
  search->registered = true;
  ++listings.held;
}

}  // namespace

FolderSearch* ListingOf(const FolderAnchor* anchor) {
  if (anchor == nullptr) return nullptr;
  const std::vector<FolderSearch*>& searches = TheOpenListings().searches;
  for (size_t i = searches.size(); i-- > 0;) {
    if (searches[i]->anchor.get() == anchor) return searches[i];
  }
  return nullptr;
}

ListedEntry& LastListedEntry() {
  static thread_local ListedEntry entry;
  return entry;
}

FolderSearch* ListingNaming(const wchar_t* path, size_t length) {
  const std::vector<FolderSearch*>& searches = TheOpenListings().searches;
  if (searches.empty()) return nullptr;
  FolderSearch* search = searches.back();
  const ListedEntry& entry = LastListedEntry();
  const size_t prefixLength = search->widePrefix.size();
  if (entry.listing != search || search->fd < 0 || prefixLength == 0 || length != prefixLength + entry.wideLength) return nullptr;
  if (std::wmemcmp(path + prefixLength, entry.wideName, entry.wideLength) != 0 ||
      std::wmemcmp(path, search->widePrefix.data(), prefixLength) != 0) {
    return nullptr;
  }
  return search;
}

void AddOpenListing(FolderSearch* search) {
  OpenListings& listings = TheOpenListings();
  search->listIndex = listings.searches.size();
  listings.searches.push_back(search);
  ++listings.held;
  if (search->parent != nullptr) ++search->parent->openChildren;
  ParkOuterListings();
}

void RemoveOpenListing(FolderSearch* search) {
  OpenListings& listings = TheOpenListings();
  std::vector<FolderSearch*>& searches = listings.searches;
  if (LastListedEntry().listing == search) LastListedEntry().listing = nullptr;
  if (search->listIndex >= searches.size() || searches[search->listIndex] != search) return;
  FolderSearch* parent = search->parent;
  if (parent != nullptr) {
    --parent->openChildren;
    if (parent->parked) TakeUpParkedListing(parent, *search);
  }
  // Listings opened inside this one lose it as their parent.
  for (size_t i = search->listIndex + 1; i < searches.size(); ++i) {
    if (searches[i]->parent == search) searches[i]->parent = nullptr;
  }
  if (!search->parked && search->fd >= 0) --listings.held;
  searches.erase(searches.begin() + static_cast<std::ptrdiff_t>(search->listIndex));
  for (size_t i = search->listIndex; i < searches.size(); ++i) searches[i]->listIndex = i;
  if (search->listIndex < listings.firstUnparked) --listings.firstUnparked;
}

