// The read-ahead's policy: what is fetched for which records, within which bounds,
// and how the walk takes it (the threads that do it: helper_pool.h).
#include "read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "address_space.h"
#include "dirent_records.h"
#include "entry_calls.h"
#include "helper_pool.h"
#include "ntfs3g.h"
#include "xattr_target.h"

namespace {

// Records handed to a helper at once: one wake-up serves many entries.
constexpr size_t kBatchRecords = 24;
// The records of a listing that the walk has just read are shared out among the
// helpers, each taking every n-th, so that they keep ahead of the walk together
// rather than one of them in front of it; at least this many records each.
constexpr size_t kLeastSharedRecords = 4;
// A listing the walk reads now with fewer entries than this is left to the walk: it
// reaches them before a helper it woke would, so the hand-out and the wake-up would be
// all that is spent.
constexpr size_t kLeastRecordsHandedOut = 8;
// A folder opened ahead with no more entries than this has their facts fetched at
// once by the helper that read it: a batch of its own would cost more.
constexpr size_t kMostRecordsFetchedInline = 8;
// Sub-folders of a listing opened ahead of the place the walk has reached in it.
constexpr size_t kFolderWindow = 8;
// What fetched records and prefetched listings may hold at once, and how much more for
// each helper started while they wait for the disk: cold, a helper waits in each
// folder it opens, and the more folders are read ahead, the more reads are in flight.
// Warm, a smaller bound gives up read-aheads that the walk then makes itself or waits
// for: with 1.5 MiB a million files in folders of mixed sizes took 15 % longer.
constexpr size_t kMemoryBudget = 8u << 20;
// Under a limit of the address space, what the walk itself needs comes first.
constexpr size_t kMemoryBudgetUnderAddressLimit = 3u << 19;
constexpr size_t kMemoryPerWaitingHelper = 3u << 16;
// Sub-folders held open ahead of the walk at once, for each helper the process wants
// (WantedHelpers), and how many levels ahead. Down chains of single sub-folders the
// helpers keep ahead only by holding the next chains whole while the walk is in one:
// a bound of a hundred or so leaves most of each chain to the walk; but what one helper
// holds beyond that it fills too slowly to be of use. Wider trees meet the memory
// budget first.
constexpr int kMostPrefetchedFoldersPerHelper = 128;
constexpr unsigned kFoldersAhead = 3;
// Room that one more getdents64 record surely fits in (its name has at most 255 bytes).
constexpr size_t kRoomForRecord = 512;
// The most helpers that the processors allow with which the walk, where it would wait
// for one, makes the calls of pending slots itself (MakeFarCalls): with more, they keep
// ahead of the walk by themselves, and a call of the walk's own that waits for the disk
// would hold up every entry after it.
constexpr unsigned kMostHelpersSharedWith = 1;
// Buffers of a listing read ahead beyond the one the walk takes records from: a large
// folder's read takes about as long as the walk's work on its records, so the next
// read begins as the last one ends rather than when the walk takes its records.
constexpr uint32_t kMostBuffersAhead = 2;
// How often the walk looks at a slot a helper is busy with before it sleeps on it.
constexpr int kLooksBeforeWait = 4000;

enum SlotState : uint32_t { kPending = 0, kClaimed = 1, kDone = 2 };

std::atomic<size_t> bytesInUse{0};
std::atomic<int> prefetchedFolders{0};
// Set once the walk has met the limit of open descriptors, or when it lists no
// sub-folders: no folder is held open ahead.
std::atomic<bool> foldersGivenBack{false};
// Cleared when the walk may stop at any entry: nothing is fetched ahead.
std::atomic<bool> fetchingAhead{true};

// Descriptors handed to the helpers to close, at most this many at once, and never
// more than a sixteenth of those the helpers may hold (DescriptorCeiling): a process
// near its limit closes its own at once.
constexpr size_t kMostHandedOverCloses = 32;
// A lone helper has the entries' calls to make for the walk, and is slower than it at
// that: the walk closes its own.
constexpr unsigned kLeastHelpersClosing = 2;

int MostPrefetchedFolders() { return kMostPrefetchedFoldersPerHelper * static_cast<int>(WantedHelpers()); }

size_t MemoryBudget() {
  static const size_t budget = AddressSpaceLimited() ? kMemoryBudgetUnderAddressLimit : kMemoryBudget;
  const unsigned wanted = WantedHelpers();
  const unsigned started = StartedHelpers();
  return budget + (started > wanted ? (started - wanted) * kMemoryPerWaitingHelper : 0);
}

// A statx as a slot keeps it: the fields up to the mount id, which are all that the
// walk asks for (kEntryStatxMask); the rest of the record is zero, as the kernel leaves
// what was not asked. A third of a slot's room, for as many more records in the budget.
constexpr size_t kKeptStatxBytes = offsetof(struct statx, stx_mnt_id) + sizeof(uint64_t);
// The fields a statx fills by kEntryStatxMask: were a later one asked for, its bits
// would lie beyond what a slot keeps.
static_assert((kEntryStatxMask & ~static_cast<unsigned>(STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID |
                                                        kStatxMountIdUnique)) == 0,
              "a slot keeps the statx up to stx_mnt_id only");
static_assert(kKeptStatxBytes <= sizeof(struct statx), "stx_mnt_id lies in the record");

// The facts without the room of a link's text beyond what was read: nearly every entry
// has none, and the walk copies each entry's facts once.
void CopyMore(const MoreFacts& from, MoreFacts* to) {
  to->listError = from.listError;
  to->listSize = from.listSize;
  to->linkTarget = from.linkTarget;
  to->linkTextLength = from.linkTextLength;
  if (from.linkTextLength > 0) std::memcpy(to->linkText, from.linkText, static_cast<size_t>(from.linkTextLength));
}

struct KeptFacts {
  int statError = 0;
  MoreFacts more;
  unsigned char info[kKeptStatxBytes];

  void Keep(const FetchedFacts& facts) {
    statError = facts.statError;
    CopyMore(facts.more, &more);
    std::memcpy(info, &facts.info, sizeof(info));
  }
  void Give(FetchedFacts* facts) const {
    facts->statError = statError;
    CopyMore(more, &facts->more);
    std::memcpy(&facts->info, info, sizeof(info));
    std::memset(reinterpret_cast<unsigned char*>(&facts->info) + sizeof(info), 0, sizeof(facts->info) - sizeof(info));
  }
};

struct Slot {
  std::atomic<uint32_t> state{kPending};        // of facts
  std::atomic<uint32_t> folderState{kPending};  // of folder (kClaimed by the walk: not to be opened)
  std::atomic<uint32_t> waiting{0};             // the walk sleeps on one of the states
  uint32_t position = 0;                        // of the record in the buffer
  uint32_t nameOffset = 0;                      // of its name in the copy
  bool isFolder = false;                        // as the listing tells
  KeptFacts facts;
  std::unique_ptr<PrefetchedListing> folder;
};

}  // namespace

class ListingReadAhead {
 public:
  ListingReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer, uint32_t size, size_t count,
                   const MountKey& mount)
      : folder(folder), names(new char[size]), size(size), slots(new Slot[count]), count(count), mount(mount),
        farEnd(count) {
    std::memcpy(names.get(), buffer, size);
    bytesInUse.fetch_add(Bytes(), std::memory_order_relaxed);
  }
  ~ListingReadAhead() { bytesInUse.fetch_sub(Bytes(), std::memory_order_relaxed); }
  // The copy of the buffer and the slots, which hold all that is fetched (a link's text too).
  size_t Bytes() const { return size + count * sizeof(Slot); }
  const char* NameOf(const Slot& slot) const { return names.get() + slot.nameOffset; }

  const std::shared_ptr<FolderAnchor> folder;
  const std::unique_ptr<char[]> names;  // the buffer's copy, where the slots' names lie
  const uint32_t size;
  const std::unique_ptr<Slot[]> slots;
  const size_t count;
  const MountKey mount;                // of the listed folder
  // Levels below the walk's own listings: set by the walk when it takes the listing
  // over, while helpers may be reading it for the sub-folders they open.
  std::atomic<unsigned> depth{0};
  size_t cursor = 0;                   // the walk's: slots before it are taken
  // The walk's: the slots from here on it has claimed itself or found claimed, working
  // from the far end down while it would wait for a helper (MakeFarCalls).
  size_t farEnd = 0;
  // Sub-folders are opened ahead up to this slot: by the helper that made the
  // read-ahead, then by the walk alone (it moves the window on as it goes).
  size_t foldersIssuedTo = 0;
  size_t foldersIssued = 0;  // folder slots before foldersIssuedTo
  size_t foldersPassed = 0;  // folder slots before cursor
  std::atomic<bool> abandoned{false};  // the walk takes no more from it
  bool inlineFacts = false;            // the helper that made it fetches its facts itself
  size_t folders = 0;                  // slots of sub-folders
};

// Of one listing's reads ahead: how many buffers the walk has taken from them, and
// whether it takes any more.
struct ListingReads {
  std::atomic<uint32_t> taken{0};
  std::atomic<bool> lettingGo{false};
};

// The next records of a listing: claimed by compare-and-swap as a slot is, by the
// helper that reads them or by the walk that then reads them itself; what the helper
// wrote is the walk's once it sees the read done.
class NextRecordsAhead {
 public:
  NextRecordsAhead(const std::shared_ptr<FolderAnchor>& folder, const MountKey& mount,
                   std::shared_ptr<ListingReads> reads, uint32_t index, bool urgent)
      : folder(folder), mount(mount), reads(std::move(reads)), index(index), urgent(urgent) {
    bytesInUse.fetch_add(kListingBufferSize, std::memory_order_relaxed);
  }
  ~NextRecordsAhead() { bytesInUse.fetch_sub(kListingBufferSize, std::memory_order_relaxed); }

  const std::shared_ptr<FolderAnchor> folder;
  const MountKey mount;
  const std::shared_ptr<ListingReads> reads;
  const uint32_t index;  // its place among the listing's reads ahead, from 1
  const bool urgent;     // of the walk's present listing, rather than one it will reach
  std::atomic<uint32_t> state{kPending};
  std::atomic<uint32_t> waiting{0};
  NextRecords next;  // the helper's until the state is done, then the walk's
};

namespace {

// Sub-folders that a helper was to open ahead when the folders held open or the memory
// were at their bound: handed out again once a quarter of it is free, so that a deep
// narrow tree is not given up where it first met the bound.
std::mutex stalledMutex;
std::atomic<size_t> stalledCount{0};

// Never destroyed: a listing may be given up at exit, after the statics are gone.
std::vector<Batch>& StalledFolders() {
  static std::vector<Batch>* stalled = new std::vector<Batch>;
  return *stalled;
}

void Stall(const std::weak_ptr<ListingReadAhead>& ahead, size_t slot) {
  std::lock_guard<std::mutex> lock(stalledMutex);
  StalledFolders().push_back(Batch{ahead, slot, slot + 1, 1, Batch::Kind::Folders, false});
  stalledCount.store(StalledFolders().size(), std::memory_order_relaxed);
}

void ResumeStalled() {
  if (stalledCount.load(std::memory_order_relaxed) == 0 ||
      prefetchedFolders.load(std::memory_order_relaxed) > MostPrefetchedFolders() * 3 / 4 ||
      bytesInUse.load(std::memory_order_relaxed) > MemoryBudget() * 3 / 4) {
    return;
  }
  std::vector<Batch> resumed;
  {
    std::lock_guard<std::mutex> lock(stalledMutex);
    resumed.swap(StalledFolders());
    stalledCount.store(0, std::memory_order_relaxed);
  }
  AddBatches(&resumed);
}

// The descriptors handed over to be closed (CloseFolderDescriptor): the walk adds,
// any helper takes them all at the start of a batch.
std::mutex closingMutex;
std::atomic<size_t> closingCount{0};
// The helpers running when the walk last started a read-ahead: none until it has
// started them (asking the pool would start them).
std::atomic<unsigned> helpersSeen{0};

std::vector<int>& HandedOverCloses() {
  static std::vector<int>* closing = new std::vector<int>;  // never destroyed, as the stalled folders
  return *closing;
}

}  // namespace

int DescriptorCeiling() {
  static const int ceiling = [] {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur / 2 > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(files.rlim_cur / 2);
  }();
  return ceiling;
}

bool CloseHandedOverDescriptors() {
  if (closingCount.load(std::memory_order_relaxed) == 0) return false;
  std::vector<int> closing;
  {
    std::lock_guard<std::mutex> lock(closingMutex);
    closing.swap(HandedOverCloses());
    closingCount.store(0, std::memory_order_relaxed);
  }
  for (const int fd : closing) close(fd);
  return !closing.empty();
}

void CloseFolderDescriptor(int fd) {
  if (!OnHelperThread() && fd < DescriptorCeiling() && !foldersGivenBack.load(std::memory_order_relaxed) &&
      helpersSeen.load(std::memory_order_relaxed) >= kLeastHelpersClosing &&
      closingCount.load(std::memory_order_relaxed) < kMostHandedOverCloses &&
      closingCount.load(std::memory_order_relaxed) < static_cast<size_t>(DescriptorCeiling() / 16)) {
    std::lock_guard<std::mutex> lock(closingMutex);
    std::vector<int>& closing = HandedOverCloses();
    if (closing.capacity() == 0) closing.reserve(kMostHandedOverCloses);
    closing.push_back(fd);
    closingCount.store(closing.size(), std::memory_order_relaxed);
    if (closing.size() != kMostHandedOverCloses / 2) return;
  } else {
    close(fd);
    return;
  }
  // Half the room is taken: a helper is woken for them, should none start a batch.
  std::vector<Batch> batches;
  batches.push_back(Batch{{}, 0, 1, 1, Batch::Kind::Closes, true});
  AddBatches(&batches);
}

PrefetchedListing::~PrefetchedListing() {
  if (next != nullptr) next->reads->lettingGo.store(true, std::memory_order_relaxed);
  if (!counted) return;
  prefetchedFolders.fetch_sub(1, std::memory_order_relaxed);
  bytesInUse.fetch_sub(capacity, std::memory_order_relaxed);
  ResumeStalled();
}

namespace {

void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

bool Claim(std::atomic<uint32_t>* state) {
  uint32_t expected = kPending;
  return state->compare_exchange_strong(expected, kClaimed, std::memory_order_acquire);
}

// Sequentially consistent with the walk's side in WaitUntilDone: either the walk sees
// the state done, or the helper sees it waiting and wakes it.
void Finish(std::atomic<uint32_t>* waiting, std::atomic<uint32_t>* state) {
  state->store(kDone, std::memory_order_seq_cst);
  if (waiting->load(std::memory_order_seq_cst) != 0) FutexWakeAll(state);
}

// A claim given back: the walk, when it waits for the slot meanwhile, is woken to claim
// it itself (TakePrefetchedListing).
void Unclaim(Slot* slot, std::atomic<uint32_t>* state) {
  state->store(kPending, std::memory_order_seq_cst);
  if (slot->waiting.load(std::memory_order_seq_cst) != 0) FutexWakeAll(state);
}

// Tells the processor that this is a wait: a sibling thread on the core runs meanwhile.
inline void PauseInWait() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

bool MakeFarCalls(ListingReadAhead* ahead);

// True when the state is done; false when the claim was given back meanwhile and the
// walk has now claimed it itself. Meanwhile the walk makes the calls of the sharing
// read-ahead's pending slots itself, when given one, so that two processors share them
// rather than one wait for the other.
bool WaitUntilDone(std::atomic<uint32_t>* waiting, std::atomic<uint32_t>* state, ListingReadAhead* sharing = nullptr) {
  while (sharing != nullptr && state->load(std::memory_order_acquire) == kClaimed && MakeFarCalls(sharing)) {
  }
  // A helper is done within microseconds while the data is cached: the walk looks on
  // rather than sleep.
  for (int look = 0; look < kLooksBeforeWait && state->load(std::memory_order_acquire) == kClaimed; ++look) {
    PauseInWait();
  }
  waiting->store(1, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t now = state->load(std::memory_order_seq_cst);
    if (now == kDone) return true;
    if (now == kPending) {
      if (Claim(state)) return false;
      continue;
    }
    FutexWait(state, now);
  }
}

// The calls after the statx, told by the kind of entry it found.
void FetchMoreFacts(int fd, const char* name, const struct statx& info, MoreFacts* more) {
  const mode_t mode = info.stx_mode;
  if ((S_ISREG(mode) || S_ISDIR(mode)) && StreamListSize(fd, name, &more->listSize)) more->listError = 0;
  // ntfs-3g describes its links from their NTFS metadata instead.
  if (S_ISLNK(mode) && KnownNtfs3gVolume(MountKeyOf(info)) == 0) {
    more->linkTarget = LinkTargetAt(fd, name);
    const ssize_t got = readlinkat(fd, name, more->linkText, sizeof(more->linkText));
    // A text that fills the room may go on beyond it.
    if (got >= 0 && static_cast<size_t>(got) < sizeof(more->linkText)) more->linkTextLength = static_cast<int>(got);
  }
}

// The calls the walk makes for the entry (folder_search.cpp, stream_listing.cpp; for a
// symbolic link the look at its target and its text, device_io.cpp), on the folder's
// descriptor alone: a helper never reads what the walk may still write.
void FetchFacts(const ListingReadAhead& ahead, Slot* slot) {
  FetchedFacts facts;
  const char* name = ahead.NameOf(*slot);
  const int fd = ahead.folder->fd();
  facts.statError = StatEntry(fd, name, &facts.info);
  if (facts.statError == 0) FetchMoreFacts(fd, name, facts.info, &facts.more);
  slot->facts.Keep(facts);
}

// The calls of the farthest slot still pending beyond the walk's place, made by the walk
// while a helper works on the slot it waits for: the helpers take the slots from the
// front, so the two meet in the middle. Not in a small folder whose helper fetches from
// the back itself (FetchInline), which stops where it meets a claim. False when no slot
// is left pending.
bool MakeFarCalls(ListingReadAhead* ahead) {
  if (ahead->inlineFacts || ahead->abandoned.load(std::memory_order_relaxed) ||
      WantedHelpers() > kMostHelpersSharedWith) {
    return false;
  }
  while (ahead->farEnd > ahead->cursor) {
    Slot* slot = &ahead->slots[--ahead->farEnd];
    if (slot->state.load(std::memory_order_relaxed) != kPending || !Claim(&slot->state)) continue;
    FetchFacts(*ahead, slot);
    Finish(&slot->waiting, &slot->state);
    return true;
  }
  return false;
}

// How the records of a new read-ahead are handed out: to the helpers at once, shared
// out, for a listing that the walk reads now; in batches of neighbours for one ahead of
// it; or not at all, when the helper that read the folder fetches them itself
// (FetchInline).
enum class Sharing { Urgent, Ahead, Inline };

std::shared_ptr<ListingReadAhead> MakeReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                                uint32_t size, uint32_t skip, const MountKey& mount, Sharing sharing,
                                                std::vector<Batch>* batches);
void AddFolderBatches(ListingReadAhead* ahead, const std::shared_ptr<ListingReadAhead>& owner,
                      std::vector<Batch>* batches);
std::shared_ptr<NextRecordsAhead> BeginFollowingRead(const std::shared_ptr<FolderAnchor>& folder,
                                                     const MountKey& mount,
                                                     const std::shared_ptr<ListingReads>& reads, uint32_t index,
                                                     uint32_t size, bool urgent, std::vector<Batch>* batches);

// Reads the folder's records into the listing's buffer, up to its end where they fit
// (the walk then makes no read of its own), and gives a small folder's buffer back.
void ReadFolderAhead(int fd, PrefetchedListing* listing) {
  uint32_t filled = 0;
  while (kListingBufferSize - filled >= kRoomForRecord) {
    const long got = ReadListing(fd, listing->buffer.get() + filled, kListingBufferSize - filled);
    if (got < 0) {
      // After records, the walk meets the failure at its own next read.
      if (filled == 0) listing->readError = errno;
      break;
    }
    if (got == 0) {
      listing->atEnd = true;
      break;
    }
    filled += static_cast<uint32_t>(got);
  }
  listing->size = filled;
  if (listing->atEnd && filled <= kListingBufferSize / 2) {
    std::unique_ptr<char[]> exact(new char[filled > 0 ? filled : 1]);
    std::memcpy(exact.get(), listing->buffer.get(), filled);
    listing->buffer = std::move(exact);
    bytesInUse.fetch_sub(listing->capacity - filled, std::memory_order_relaxed);
    listing->capacity = filled;
  }
}

// The facts of a small folder opened ahead, once the walk may see it: from its last
// record back, so that a walk that reaches it meanwhile takes the first ones itself
// rather than follow the helper record by record.
void FetchInline(ListingReadAhead& ahead) {
  for (size_t i = ahead.count; i-- > 0;) {
    if (ahead.abandoned.load(std::memory_order_relaxed)) return;
    Slot* slot = &ahead.slots[i];
    if (!Claim(&slot->state)) return;  // the walk has come this far
    FetchFacts(ahead, slot);
    Finish(&slot->waiting, &slot->state);
  }
}

// Opens and reads the slot's sub-folder ahead, as the walk would (find_files.cpp).
// Returns the read-ahead of its records when the helper is to fetch them itself.
// *stalled: not opened for the bounds, to be tried again (Stall).
std::shared_ptr<ListingReadAhead> PrefetchFolder(const ListingReadAhead& ahead, Slot* slot,
                                                 std::vector<Batch>* batches, bool* stalled) {
  if (prefetchedFolders.fetch_add(1, std::memory_order_relaxed) >= MostPrefetchedFolders() ||
      bytesInUse.load(std::memory_order_relaxed) + kListingBufferSize > MemoryBudget()) {
    prefetchedFolders.fetch_sub(1, std::memory_order_relaxed);
    *stalled = !foldersGivenBack.load(std::memory_order_relaxed);
    return nullptr;
  }
  std::unique_ptr<PrefetchedListing> listing(new PrefetchedListing);
  listing->counted = true;
  listing->capacity = kListingBufferSize;
  bytesInUse.fetch_add(kListingBufferSize, std::memory_order_relaxed);
  if (foldersGivenBack.load(std::memory_order_relaxed)) return nullptr;
  const int fd = OpenSubFolder(ahead.folder->fd(), ahead.NameOf(*slot), &listing->sameMount);
  if (fd < 0) return nullptr;  // the walk opens it itself, and learns why it cannot
  if (fd >= DescriptorCeiling() || foldersGivenBack.load(std::memory_order_relaxed)) {
    close(fd);
    return nullptr;
  }
  listing->folder = std::make_shared<FolderAnchor>(fd);
  listing->buffer.reset(new char[kListingBufferSize]);
  ReadFolderAhead(fd, listing.get());
  if (listing->readError == 0 && !listing->atEnd && listing->sameMount) {
    listing->next = BeginFollowingRead(listing->folder, ahead.mount, std::make_shared<ListingReads>(), 0,
                                       listing->size, false, batches);
  }
  if (listing->readError == 0 && listing->size > 0 && bytesInUse.load(std::memory_order_relaxed) < MemoryBudget()) {
    listing->readAhead = MakeReadAhead(listing->folder, listing->buffer.get(), listing->size, UINT32_MAX,
                                       ahead.mount, Sharing::Ahead, batches);
    // Small folders pass quickly: their sub-folders are opened ahead too, one level
    // further, so that the helpers stay ahead of the walk. A folder's only sub-folder
    // adds no level: down a chain of them the walk is as quick as one helper, so the
    // helpers keep ahead only by going down the next chains while it is in this one,
    // as far as the folders held open allow.
    if (listing->readAhead != nullptr) {
      const unsigned depth = ahead.depth.load(std::memory_order_relaxed) + (ahead.folders > 1 ? 1 : 0);
      listing->readAhead->depth.store(depth, std::memory_order_relaxed);
      if (depth < kFoldersAhead) {
        AddFolderBatches(listing->readAhead.get(), listing->readAhead, batches);
      }
    }
  }
  std::shared_ptr<ListingReadAhead> fetchHere =
      listing->readAhead != nullptr && listing->readAhead->inlineFacts ? listing->readAhead : nullptr;
  slot->folder = std::move(listing);
  return fetchHere;
}

// The read of the records after a buffer of size bytes that a read of the listing's
// reads ahead made (index: its place among them, 0 for the listing's first buffer),
// queued where they likely follow (a nearly full buffer), the walk has taken the
// buffers before within kMostBuffersAhead and the budget has room; null else.
std::shared_ptr<NextRecordsAhead> BeginFollowingRead(const std::shared_ptr<FolderAnchor>& folder,
                                                     const MountKey& mount,
                                                     const std::shared_ptr<ListingReads>& reads, uint32_t index,
                                                     uint32_t size, bool urgent, std::vector<Batch>* batches) {
  if (size <= kListingBufferSize / 2 || !fetchingAhead.load(std::memory_order_relaxed) ||
      reads->lettingGo.load(std::memory_order_relaxed) ||
      index + 1 > reads->taken.load(std::memory_order_relaxed) + kMostBuffersAhead ||
      bytesInUse.load(std::memory_order_relaxed) + kListingBufferSize > MemoryBudget()) {
    return nullptr;
  }
  std::shared_ptr<NextRecordsAhead> following = std::make_shared<NextRecordsAhead>(folder, mount, reads, index + 1,
                                                                                   urgent);
  batches->push_back(Batch{{}, 0, 1, 1, Batch::Kind::NextRecords, urgent, following});
  return following;
}

// Reads the listing's next records for the walk, hands them out as the walk's own read
// would, and has the records after them read next.
void ReadNextRecords(NextRecordsAhead* ahead, std::vector<Batch>* batches) {
  NextRecords& next = ahead->next;
  next.buffer.reset(new char[kListingBufferSize]);
  next.capacity = kListingBufferSize;
  const long got = ReadListing(ahead->folder->fd(), next.buffer.get(), kListingBufferSize);
  if (got < 0) {
    next.readError = errno;
    return;
  }
  next.size = static_cast<uint32_t>(got);
  if (got > 0 && fetchingAhead.load(std::memory_order_relaxed)) {
    next.readAhead = MakeReadAhead(ahead->folder, next.buffer.get(), next.size, UINT32_MAX, ahead->mount,
                                   ahead->urgent ? Sharing::Urgent : Sharing::Ahead, batches);
  }
  next.following =
      BeginFollowingRead(ahead->folder, ahead->mount, ahead->reads, ahead->index, next.size, ahead->urgent, batches);
}

}  // namespace

bool WorkOnBatch(const Batch& batch, std::vector<Batch>* more) {
  CloseHandedOverDescriptors();
  if (batch.kind == Batch::Kind::Closes) return true;
  if (batch.kind == Batch::Kind::NextRecords) {
    NextRecordsAhead* const ahead = batch.next.get();
    if (ahead->reads->lettingGo.load(std::memory_order_relaxed) || !Claim(&ahead->state)) return true;
    ReadNextRecords(ahead, more);
    // Once done, the records are the walk's: the facts of a small buffer of a listing
    // it will reach are fetched here, through a hold of the helper's own.
    const std::shared_ptr<ListingReadAhead> fetchHere =
        ahead->next.readAhead != nullptr && ahead->next.readAhead->inlineFacts ? ahead->next.readAhead : nullptr;
    Finish(&ahead->waiting, &ahead->state);
    if (fetchHere != nullptr) FetchInline(*fetchHere);
    return true;
  }
  const std::shared_ptr<ListingReadAhead> owner = batch.ahead.lock();
  if (owner == nullptr) return false;
  ListingReadAhead& ahead = *owner;
  for (size_t i = batch.first; i < batch.end; i += batch.stride) {
    if (ahead.abandoned.load(std::memory_order_relaxed)) break;
    Slot* slot = &ahead.slots[i];
    if (batch.kind == Batch::Kind::Facts) {
      // A look first: a slot shared out again when the walk took its listing over is
      // mostly done, and a failed compare-and-swap takes the line from the walk.
      if (slot->state.load(std::memory_order_relaxed) != kPending || !Claim(&slot->state)) continue;
      FetchFacts(ahead, slot);
      Finish(&slot->waiting, &slot->state);
    } else if (slot->isFolder) {
      if (!Claim(&slot->folderState)) continue;
      bool stalled = false;
      const std::shared_ptr<ListingReadAhead> fetchHere = PrefetchFolder(ahead, slot, more, &stalled);
      if (stalled) {
        // Left to whoever comes first: the walk, or a helper once there is room.
        Unclaim(slot, &slot->folderState);
        Stall(batch.ahead, i);
        continue;
      }
      Finish(&slot->waiting, &slot->folderState);
      if (fetchHere != nullptr) FetchInline(*fetchHere);
    }
  }
  return true;
}

namespace {

// Shares the slots out among the helpers, each taking every n-th, for the walk's
// present listing. Not among more than the processors allow: the helpers started while
// they wait for the disk would only contend for the folder's entry in the kernel's
// cache of names (a cold million files: a quarter of the processor time in its lock),
// and work on the folders ahead instead.
void ShareOut(const std::shared_ptr<ListingReadAhead>& ahead, std::vector<Batch>* batches) {
  size_t shares = (ahead->count + kLeastSharedRecords - 1) / kLeastSharedRecords;
  const size_t helpers = std::min<size_t>(StartedHelpers(), WantedHelpers());
  if (shares > helpers) shares = helpers;
  for (size_t first = 0; first < shares; ++first) {
    batches->push_back(Batch{ahead, first, ahead->count, shares, Batch::Kind::Facts, true});
  }
}

std::shared_ptr<ListingReadAhead> MakeReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                                uint32_t size, uint32_t skip, const MountKey& mount, Sharing sharing,
                                                std::vector<Batch>* batches) {
  std::vector<DirentRecord> records;
  std::vector<uint32_t> places;
  DirentRecord record;
  for (uint32_t at = 0; at < size && ReadDirentRecord(buffer, size, at, &record); at = record.next) {
    if (record.nameLength == 0 || IsDotName(record.name, record.nameLength) ||
        IsDotDotName(record.name, record.nameLength) || at == skip) {
      continue;
    }
    records.push_back(record);
    places.push_back(at);
  }
  if (records.empty()) return nullptr;
  if (records.size() < kLeastRecordsHandedOut && sharing == Sharing::Urgent) return nullptr;

  std::shared_ptr<ListingReadAhead> ahead = std::make_shared<ListingReadAhead>(folder, buffer, size, records.size(), mount);
  for (size_t i = 0; i < records.size(); ++i) {
    Slot& slot = ahead->slots[i];
    slot.position = places[i];
    slot.nameOffset = static_cast<uint32_t>(records[i].name - buffer);
    slot.isFolder = records[i].type == DT_DIR;
    ahead->folders += slot.isFolder ? 1 : 0;
  }
  const size_t count = records.size();
  if (sharing == Sharing::Ahead && count <= kMostRecordsFetchedInline) sharing = Sharing::Inline;
  ahead->inlineFacts = sharing == Sharing::Inline;
  switch (sharing) {
    case Sharing::Inline:
      break;
    case Sharing::Urgent:
      ShareOut(ahead, batches);
      break;
    case Sharing::Ahead:
      for (size_t first = 0; first < count; first += kBatchRecords) {
        const size_t end = first + kBatchRecords < count ? first + kBatchRecords : count;
        batches->push_back(Batch{ahead, first, end, 1, Batch::Kind::Facts, false});
      }
      break;
  }
  return ahead;
}

// Has the sub-folders up to kFolderWindow beyond the walk's place in the listing opened
// ahead, those not handed out yet. Called by the helper that made the read-ahead, before
// the walk can see it, and then by the walk alone.
void AddFolderBatches(ListingReadAhead* ahead, const std::shared_ptr<ListingReadAhead>& owner,
                      std::vector<Batch>* batches) {
  while (ahead->foldersIssuedTo < ahead->count && ahead->foldersIssued < ahead->foldersPassed + kFolderWindow) {
    // One sub-folder to a batch: each costs an open and a listing.
    const size_t first = ahead->foldersIssuedTo;
    size_t end = first;
    while (end < ahead->count && !ahead->slots[end].isFolder) ++end;
    if (end == ahead->count) {
      ahead->foldersIssuedTo = end;
      break;
    }
    ahead->foldersIssuedTo = ++end;
    ++ahead->foldersIssued;
    batches->push_back(Batch{owner, first, end, 1, Batch::Kind::Folders, false});
  }
}

// The walk's read-aheads that may still be taken from, oldest first. Only the walk's
// thread uses it; queued batches hold theirs too, until a helper sees them given up.
std::deque<std::shared_ptr<ListingReadAhead>>& TheLiveReadAheads() {
  static thread_local std::deque<std::shared_ptr<ListingReadAhead>> live;
  return live;
}

// The read-ahead the walk takes facts from now, held by the walk while it reads one
// listing buffer: a strong reference taken per entry would be an atomic on a count the
// helpers change too. Given up with the read-ahead (Forget), so that it holds no more
// than the live ones.
std::shared_ptr<ListingReadAhead>& TheTakenReadAhead() {
  static thread_local std::shared_ptr<ListingReadAhead> taken;
  return taken;
}

ListingReadAhead* Held(const std::weak_ptr<ListingReadAhead>& weak) {
  std::shared_ptr<ListingReadAhead>& taken = TheTakenReadAhead();
  if (taken == nullptr || weak.owner_before(taken) || taken.owner_before(weak)) taken = weak.lock();
  return taken.get();
}

void Forget(const ListingReadAhead* ahead) {
  std::shared_ptr<ListingReadAhead>& taken = TheTakenReadAhead();
  if (ahead == nullptr || taken.get() == ahead) taken.reset();
}

// Makes the ahead one of the walk's, within the budget (the oldest are given up), and
// has its sub-folders opened ahead; those opened already, now a level nearer to the
// walk, have theirs opened too.
std::weak_ptr<ListingReadAhead> Keep(const std::shared_ptr<ListingReadAhead>& ahead, std::vector<Batch>* batches) {
  std::deque<std::shared_ptr<ListingReadAhead>>& live = TheLiveReadAheads();
  while (!live.empty() && bytesInUse.load(std::memory_order_relaxed) > MemoryBudget()) {
    live.front()->abandoned.store(true, std::memory_order_relaxed);
    Forget(live.front().get());
    live.pop_front();
  }
  live.push_back(ahead);
  ahead->depth.store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < ahead->foldersIssuedTo; ++i) {
    Slot& slot = ahead->slots[i];
    if (!slot.isFolder || slot.folderState.load(std::memory_order_acquire) != kDone || slot.folder == nullptr) continue;
    const std::shared_ptr<ListingReadAhead>& below = slot.folder->readAhead;
    if (below != nullptr && below->depth.load(std::memory_order_relaxed) >= kFoldersAhead) {
      below->depth.store(1, std::memory_order_relaxed);
      AddFolderBatches(below.get(), below, batches);
    }
  }
  AddFolderBatches(ahead.get(), ahead, batches);
  AddBatches(batches);
  return ahead;
}

// Moves the walk's place in the read-ahead past its slot, and the window of sub-folders
// opened ahead with it.
void PassSlot(ListingReadAhead* ahead) {
  if (!ahead->slots[ahead->cursor++].isFolder) return;
  ++ahead->foldersPassed;
  if (ahead->foldersIssued >= ahead->foldersPassed + kFolderWindow / 2 || ahead->foldersIssuedTo >= ahead->count) return;
  std::vector<Batch> batches;
  AddFolderBatches(ahead, TheTakenReadAhead(), &batches);
  AddBatches(&batches);
}

Slot* SlotAt(ListingReadAhead& ahead, uint32_t position) {
  size_t low = 0;
  size_t high = ahead.count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (ahead.slots[middle].position < position) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < ahead.count && ahead.slots[low].position == position ? &ahead.slots[low] : nullptr;
}

}  // namespace

void PlanReadAhead(bool foldersAhead, bool factsAhead) {
  if (!foldersAhead) foldersGivenBack.store(true, std::memory_order_relaxed);
  fetchingAhead.store(factsAhead, std::memory_order_relaxed);
}

std::weak_ptr<ListingReadAhead> StartReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                               uint32_t size, uint32_t skip, const MountKey& mount) {
  if (WantedHelpers() == 0 || !fetchingAhead.load(std::memory_order_relaxed) || folder == nullptr || size == 0) {
    return {};
  }
  std::vector<Batch> batches;
  const std::shared_ptr<ListingReadAhead> ahead =
      MakeReadAhead(folder, buffer, size, skip, mount, Sharing::Urgent, &batches);
  // The helpers start with the first folder that has entries for them.
  if (ahead == nullptr) return {};
  const unsigned started = StartedHelpers();
  helpersSeen.store(started, std::memory_order_relaxed);
  if (started == 0) return {};
  return Keep(ahead, &batches);
}

std::weak_ptr<ListingReadAhead> AdoptReadAhead(std::shared_ptr<ListingReadAhead> ahead) {
  if (ahead == nullptr) return {};
  std::vector<Batch> batches;
  // Facts that no helper has begun on are the walk's next: they are shared out as for a
  // listing it has just read, before the work for listings it will reach, which was
  // queued later and would be taken first.
  if (!ahead->inlineFacts && ahead->count >= kLeastRecordsHandedOut &&
      ahead->slots[ahead->count - 1].state.load(std::memory_order_relaxed) == kPending) {
    ShareOut(ahead, &batches);
  }
  return Keep(ahead, &batches);
}

void EndReadAhead(std::weak_ptr<ListingReadAhead>* ahead) {
  std::shared_ptr<ListingReadAhead> ended = ahead->lock();
  ahead->reset();
  if (ended == nullptr) return;
  ended->abandoned.store(true, std::memory_order_relaxed);
  Forget(ended.get());
  std::deque<std::shared_ptr<ListingReadAhead>>& live = TheLiveReadAheads();
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (*it != ended) continue;
    live.erase(it);
    return;
  }
}

bool GiveBackHeldFolders() {
  if (WantedHelpers() == 0 || foldersGivenBack.exchange(true)) return false;
  std::deque<std::shared_ptr<ListingReadAhead>>& live = TheLiveReadAheads();
  for (const std::shared_ptr<ListingReadAhead>& ahead : live) ahead->abandoned.store(true, std::memory_order_relaxed);
  live.clear();
  Forget(nullptr);
  // A helper that works on one of them lets it go when its batch is done.
  for (int wait = 0; wait < 200 && prefetchedFolders.load(std::memory_order_relaxed) > 0; ++wait) usleep(500);
  CloseHandedOverDescriptors();
  return true;
}

namespace {

// The open, made once more where it met the limit of descriptors and descriptors
// handed over to be closed, or held folders, could be given back.
template <typename Open>
int OpenMakingRoom(Open open) {
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && CloseHandedOverDescriptors()) fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && GiveBackHeldFolders()) fd = open();
  return fd;
}

}  // namespace

int OpenAtMakingRoom(int folderFd, const char* name, int flags) {
  return OpenMakingRoom([&] { return openat(folderFd, name, flags); });
}

int OpenSubFolderMakingRoom(int folderFd, const char* name, bool* sameMount) {
  return OpenMakingRoom([&] { return OpenSubFolder(folderFd, name, sameMount); });
}

bool TakeFetchedFacts(const std::weak_ptr<ListingReadAhead>& weak, uint32_t position, FetchedFacts* facts) {
  ListingReadAhead* const ahead = Held(weak);
  if (ahead == nullptr || ahead->abandoned.load(std::memory_order_relaxed)) return false;
  assert(ahead->cursor == 0 || ahead->slots[ahead->cursor - 1].position <= position);
  while (ahead->cursor < ahead->count && ahead->slots[ahead->cursor].position < position) {
    // Passed over: no helper is to start on it any more.
    Claim(&ahead->slots[ahead->cursor].state);
    PassSlot(ahead);
  }
  if (ahead->cursor >= ahead->count || ahead->slots[ahead->cursor].position != position) return false;
  Slot* slot = &ahead->slots[ahead->cursor];
  PassSlot(ahead);
  // Done already, as mostly: a look rather than a compare-and-swap, which would take the
  // helper's line for writing.
  if (slot->state.load(std::memory_order_acquire) != kDone) {
    if (Claim(&slot->state)) return false;  // no helper had begun: the walk makes the calls itself
    if (!WaitUntilDone(&slot->waiting, &slot->state, ahead)) return false;
  }
  slot->facts.Give(facts);
  return true;
}

std::unique_ptr<PrefetchedListing> TakePrefetchedListing(const std::weak_ptr<ListingReadAhead>& weak,
                                                         uint32_t position) {
  const std::shared_ptr<ListingReadAhead> ahead = weak.lock();
  if (ahead == nullptr) return nullptr;
  Slot* slot = SlotAt(*ahead, position);
  if (slot == nullptr || !slot->isFolder || Claim(&slot->folderState)) return nullptr;
  if (!WaitUntilDone(&slot->waiting, &slot->folderState, ahead.get())) return nullptr;
  return std::move(slot->folder);
}

std::shared_ptr<NextRecordsAhead> ReadNextRecordsAhead(const std::shared_ptr<FolderAnchor>& folder, uint32_t size,
                                                       const MountKey& mount) {
  // A buffer filled to less than half ended where the folder's records did, nearly always:
  // told before anything is made for it (BeginFollowingRead checks the rest).
  if (size <= kListingBufferSize / 2 || WantedHelpers() == 0 || StartedHelpers() == 0 || folder == nullptr) {
    return nullptr;
  }
  std::vector<Batch> batches;
  std::shared_ptr<NextRecordsAhead> ahead =
      BeginFollowingRead(folder, mount, std::make_shared<ListingReads>(), 0, size, true, &batches);
  AddBatches(&batches);
  return ahead;
}

bool TakeNextRecords(std::shared_ptr<NextRecordsAhead>* ahead, NextRecords* next) {
  const std::shared_ptr<NextRecordsAhead> taken = std::move(*ahead);
  ahead->reset();
  if (taken == nullptr || Claim(&taken->state)) return false;
  WaitUntilDone(&taken->waiting, &taken->state);
  *next = std::move(taken->next);
  taken->reads->taken.store(taken->index, std::memory_order_relaxed);
  *ahead = std::move(next->following);
  if (*ahead == nullptr) return true;
  // Where the helper that read the last records read ahead began no read after them,
  // the walk was too far behind: it is near enough now.
  NextRecordsAhead* last = ahead->get();
  while (last->state.load(std::memory_order_acquire) == kDone && last->next.following != nullptr) {
    last = last->next.following.get();
  }
  if (last->state.load(std::memory_order_acquire) == kDone && last->next.readError == 0) {
    std::vector<Batch> batches;
    last->next.following =
        BeginFollowingRead(last->folder, last->mount, last->reads, last->index, last->next.size, true, &batches);
    AddBatches(&batches);
  }
  return true;
}

void LetGoOfNextRecords(std::shared_ptr<NextRecordsAhead>* ahead) {
  if (*ahead != nullptr) (*ahead)->reads->lettingGo.store(true, std::memory_order_relaxed);
  ahead->reset();
}
