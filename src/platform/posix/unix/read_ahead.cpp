// The helper threads of the read-ahead and the records they fetch for.
#include "read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "dirent_records.h"
#include "ntfs3g.h"
#include "processor_quota.h"
#include "xattr_target.h"

namespace {

// Records handed to a helper at once: one wake-up serves many entries.
constexpr size_t kBatchRecords = 24;
// The records of a listing that the walk has just read are shared out among the
// helpers, each taking every n-th, so that they keep ahead of the walk together
// rather than one of them in front of it; at least this many records each.
constexpr size_t kLeastSharedRecords = 4;
// A folder opened ahead with no more entries than this has their facts fetched at
// once by the helper that read it: a batch of its own would cost more.
constexpr size_t kMostRecordsFetchedInline = 8;
// Sub-folders handed to a helper at once: each costs an open and a listing.
constexpr size_t kBatchFolders = 1;
// Sub-folders of a listing opened ahead of the place the walk has reached in it.
constexpr size_t kFolderWindow = 8;
// What fetched records and prefetched listings may hold at once.
constexpr size_t kMemoryBudget = 3u << 19;
// Sub-folders held open ahead of the walk at once, and how many levels ahead.
constexpr int kMostPrefetchedFolders = 128;
constexpr unsigned kFoldersAhead = 3;
// Room that one more getdents64 record surely fits in (its name has at most 255 bytes).
constexpr size_t kRoomForRecord = 512;
// Queued batches beyond which those of read-aheads since ended are dropped.
constexpr size_t kQueuedBeforePruning = 4096;
// More helpers than this only contend for the same folder.
constexpr unsigned kMostHelpers = 8;
// A helper's stack: its calls are shallow.
constexpr size_t kHelperStack = 256 * 1024;
// How long an idle helper looks for work (yielding between looks) before it sleeps, at
// most, and how many look at once (the others sleep at once): the walk hands out the
// next batches a few microseconds after the last ones, and a wake-up costs it more
// than the calls of a small folder. A helper looks only as long as it has worked and
// not looked yet, so that waiting never costs more processor time than the work.
constexpr int64_t kMostLookingNs = 5000000;
constexpr unsigned kLookingHelpers = 8;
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

// Descriptor numbers from which on a helper holds no folder open: half of what the
// process may open is left to the walk, which holds one per level it is down and
// opens files besides. Descriptors are numbered from the lowest free one up, so a
// number at or beyond it means that many are open.
int DescriptorCeiling() {
  static const int ceiling = [] {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur / 2 > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(files.rlim_cur / 2);
  }();
  return ceiling;
}

// A statx as a slot keeps it: the fields up to the mount id, which are all that the
// walk asks for (kEntryStatxMask); the rest of the record is zero, as the kernel leaves
// what was not asked. A third of a slot's room, for as many more records in the budget.
constexpr size_t kKeptStatxBytes = offsetof(struct statx, stx_mnt_id) + sizeof(uint64_t);

struct KeptFacts {
  int statError = 0;
  int listError = -1;
  ssize_t listSize = 0;
  LinkTarget linkTarget = LinkTarget::NotLookedAt;
  int linkTextLength = -1;
  char linkText[kFetchedLinkRoom];
  unsigned char info[kKeptStatxBytes];

  void Keep(const FetchedFacts& facts) {
    statError = facts.statError;
    listError = facts.listError;
    listSize = facts.listSize;
    linkTarget = facts.linkTarget;
    linkTextLength = facts.linkTextLength;
    if (linkTextLength > 0) std::memcpy(linkText, facts.linkText, static_cast<size_t>(linkTextLength));
    std::memcpy(info, &facts.info, sizeof(info));
  }
  void Give(FetchedFacts* facts) const {
    facts->statError = statError;
    facts->listError = listError;
    facts->listSize = listSize;
    facts->linkTarget = linkTarget;
    facts->linkTextLength = linkTextLength;
    if (linkTextLength > 0) std::memcpy(facts->linkText, linkText, static_cast<size_t>(linkTextLength));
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
      : folder(folder), names(new char[size]), size(size), slots(new Slot[count]), count(count), mount(mount) {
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
  // Sub-folders are opened ahead up to this slot: by the helper that made the
  // read-ahead, then by the walk alone (it moves the window on as it goes).
  size_t foldersIssuedTo = 0;
  size_t foldersIssued = 0;  // folder slots before foldersIssuedTo
  size_t foldersPassed = 0;  // folder slots before cursor
  std::atomic<bool> abandoned{false};  // the walk takes no more from it
  bool inlineFacts = false;            // the helper that made it fetches its facts itself
  size_t folders = 0;                  // slots of sub-folders
};

PrefetchedListing::~PrefetchedListing() {
  if (!counted) return;
  prefetchedFolders.fetch_sub(1, std::memory_order_relaxed);
  bytesInUse.fetch_sub(capacity, std::memory_order_relaxed);
}

namespace {

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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
void Finish(Slot* slot, std::atomic<uint32_t>* state) {
  state->store(kDone, std::memory_order_seq_cst);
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

void WaitUntilDone(Slot* slot, std::atomic<uint32_t>* state) {
  // A helper is done within microseconds while the data is cached: the walk looks on
  // rather than sleep.
  for (int look = 0; look < kLooksBeforeWait && state->load(std::memory_order_acquire) != kDone; ++look) {
    PauseInWait();
  }
  if (state->load(std::memory_order_acquire) == kDone) return;
  slot->waiting.store(1, std::memory_order_seq_cst);
  for (uint32_t now = state->load(std::memory_order_seq_cst); now != kDone; now = state->load(std::memory_order_seq_cst)) {
    FutexWait(state, now);
  }
}

// The calls after the statx, told by the kind of entry it found.
void FetchMoreFacts(int fd, const char* name, FetchedFacts* fetched) {
  FetchedFacts& facts = *fetched;
  const mode_t mode = facts.info.stx_mode;
  ssize_t size;
  if ((S_ISREG(mode) || S_ISDIR(mode)) && ListXattrAt(fd, name, false, nullptr, 0, &size) && size >= 0) {
    facts.listSize = size;
    facts.listError = 0;
  }
  // ntfs-3g describes its links from their NTFS metadata instead.
  if (S_ISLNK(mode) && KnownNtfs3gVolume(MountKeyOf(facts.info)) == 0) {
    facts.linkTarget = LinkTargetAt(fd, name);
    const ssize_t got = readlinkat(fd, name, facts.linkText, sizeof(facts.linkText));
    // A text that fills the room may go on beyond it.
    if (got >= 0 && static_cast<size_t>(got) < sizeof(facts.linkText)) facts.linkTextLength = static_cast<int>(got);
  }
}

// The calls the walk makes for the entry (find_files.cpp, stream_listing.cpp; for a
// symbolic link the look at its target and its text, device_io.cpp), on the folder's
// descriptor alone: a helper never reads what the walk may still write.
void FetchFacts(const ListingReadAhead& ahead, Slot* slot) {
  FetchedFacts facts;
  const char* name = ahead.NameOf(*slot);
  const int fd = ahead.folder->fd();
  facts.statError = statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, &facts.info) == 0 ? 0 : errno;
  facts.listError = -1;
  facts.linkTarget = LinkTarget::NotLookedAt;
  facts.linkTextLength = -1;
  if (facts.statError == 0) FetchMoreFacts(fd, name, &facts);
  slot->facts.Keep(facts);
}

// As many helpers as the process may use processors (its quota too), less the walk's own.
unsigned WantedHelpers() {
#ifdef DIROMETER_NO_READ_AHEAD
  return 0;
#else
  static const unsigned wanted = [] {
    const unsigned processors = UsableProcessors();
    return processors > 1 ? (processors - 1 < kMostHelpers ? processors - 1 : kMostHelpers) : 0;
  }();
  return wanted;
#endif
}

// Slots first, first + stride, ... before end of a read-ahead, which the batch does not
// keep alive: once the walk has ended it, its queued batches are passed over.
struct Batch {
  enum class Kind { Facts, Folders };
  std::weak_ptr<ListingReadAhead> ahead;
  size_t first;
  size_t end;
  size_t stride;
  Kind kind;
  bool urgent;  // for a listing the walk reads now, rather than one it will reach
};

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

class HelperPool {
 public:
  static HelperPool& The() {
    // Never destroyed: the helpers are stopped before the process exits (Stop), and the
    // pool must outlive them.
    static HelperPool* pool = new HelperPool;
    return *pool;
  }

  // Lets the helpers end their batch and stop, and waits until they have: a process
  // that exits ends with its one thread, as it began (a debugger that holds it sees
  // its threads end one by one rather than vanish at once).
  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_seq_cst);
    urgent_.clear();
    ahead_.clear();
    wake_.notify_all();
    stopped_.wait(lock, [this] { return running_ == 0; });
  }
  unsigned helpers() const { return helpers_; }

  // Batches for the walk's present listing are taken first, in order; the others last
  // in, first out, so that the helpers go down the tree as the walk will, the batches of
  // one call in their order.
  void Add(std::vector<Batch>* batches) {
    if (batches->empty()) return;
    size_t sleeping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      for (Batch& batch : *batches) {
        if (batch.urgent) urgent_.push_back(std::move(batch));
      }
      if (ahead_.size() > kQueuedBeforePruning) {
        size_t kept = 0;
        for (Batch& batch : ahead_) {
          if (!batch.ahead.expired()) ahead_[kept++] = std::move(batch);
        }
        ahead_.resize(kept);
      }
      for (size_t i = batches->size(); i-- > 0;) {
        if (!(*batches)[i].urgent) ahead_.push_back(std::move((*batches)[i]));
      }
      queued_.store(urgent_.size() + ahead_.size(), std::memory_order_seq_cst);
      sleeping = sleeping_;
    }
    // A helper that is looking takes a batch without a wake-up.
    const unsigned looking = looking_.load(std::memory_order_seq_cst);
    if (sleeping == 0 || batches->size() <= looking) return;
    // Only as many as there are batches beyond the helpers looking: a wake-up costs.
    size_t wanted = batches->size() - looking;
    if (wanted > sleeping) wanted = sleeping;
    for (size_t i = 0; i < wanted; ++i) wake_.notify_one();
  }

 private:
  HelperPool() {
    const unsigned wanted = WantedHelpers();
    if (wanted == 0) return;
    ShareArenaUnderAddressLimit();
    // The helpers run on small stacks. They allocate from arenas of their own (but under
    // a limit of the address space): the records they make are freed by the walk, and
    // one shared arena's lock, taken for both, costs the walk more than the calls it is
    // spared.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setstacksize(&attributes, kHelperStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (unsigned i = 0; i < wanted; ++i) {
      pthread_t thread;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
      }
      if (pthread_create(&thread, &attributes, &HelperPool::Start, this) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        break;
      }
      ++helpers_;
    }
    pthread_attr_destroy(&attributes);
    if (helpers_ > 0) std::atexit([] { The().Stop(); });
  }

  // An arena of its own reserves 64 MiB of address space for each helper: under a limit
  // of the address space, all share the walk's, which grows only as far as it is used.
  static void ShareArenaUnderAddressLimit() {
#ifdef M_ARENA_MAX
    struct rlimit space;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
#endif
  }

  static void* Start(void* pool) {
    static_cast<HelperPool*>(pool)->Serve();
    return nullptr;
  }

  // The next batch; one without a read-ahead when the helper is to stop (see Serve).
  // *lookingNs: how long it may look for one before sleeping, less what it looked.
  Batch Next(int64_t* lookingNs) {
    if (looking_.fetch_add(1, std::memory_order_seq_cst) < kLookingHelpers) {
      const int64_t start = NowNs();
      int64_t looked = 0;
      while (queued_.load(std::memory_order_seq_cst) == 0 && !stopping_.load(std::memory_order_relaxed) &&
             (looked = NowNs() - start) < *lookingNs) {
        sched_yield();
      }
      *lookingNs = looked < *lookingNs ? *lookingNs - looked : 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    looking_.fetch_sub(1, std::memory_order_seq_cst);
    ++sleeping_;
    wake_.wait(lock, [this] {
      return !urgent_.empty() || !ahead_.empty() || stopping_.load(std::memory_order_relaxed);
    });
    --sleeping_;
    if (stopping_.load(std::memory_order_relaxed)) return Batch{{}, 0, 0, 1, Batch::Kind::Facts, false};
    Batch batch;
    if (!urgent_.empty()) {
      batch = std::move(urgent_.front());
      urgent_.pop_front();
    } else {
      batch = std::move(ahead_.back());
      ahead_.pop_back();
    }
    queued_.store(urgent_.size() + ahead_.size(), std::memory_order_seq_cst);
    return batch;
  }

  // Opens and reads the slot's sub-folder ahead, as the walk would (find_files.cpp).
  // Returns the read-ahead of its records when the helper is to fetch them itself.
  std::shared_ptr<ListingReadAhead> PrefetchFolder(const ListingReadAhead& ahead, Slot* slot,
                                                   std::vector<Batch>* batches) {
    if (prefetchedFolders.fetch_add(1, std::memory_order_relaxed) >= kMostPrefetchedFolders ||
        bytesInUse.load(std::memory_order_relaxed) + kListingBufferSize > kMemoryBudget) {
      prefetchedFolders.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    std::unique_ptr<PrefetchedListing> listing(new PrefetchedListing);
    listing->counted = true;
    listing->capacity = kListingBufferSize;
    bytesInUse.fetch_add(kListingBufferSize, std::memory_order_relaxed);
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (foldersGivenBack.load(std::memory_order_relaxed)) return nullptr;
    const long fd = syscall(SYS_openat2, ahead.folder->fd(), ahead.NameOf(*slot), &how, sizeof(how));
    if (fd < 0) return nullptr;  // the walk opens it itself, and learns why it cannot
    if (fd >= DescriptorCeiling() || foldersGivenBack.load(std::memory_order_relaxed)) {
      close(static_cast<int>(fd));
      return nullptr;
    }
    listing->folder = std::make_shared<FolderAnchor>(static_cast<int>(fd));
    listing->buffer.reset(new char[kListingBufferSize]);
    ReadFolderAhead(static_cast<int>(fd), listing.get());
    if (listing->readError == 0 && listing->size > 0 && bytesInUse.load(std::memory_order_relaxed) < kMemoryBudget) {
      listing->readAhead = MakeReadAhead(listing->folder, listing->buffer.get(), listing->size, UINT32_MAX,
                                         ahead.mount, Sharing::Ahead, batches);
      // Small folders pass quickly: their sub-folders are opened ahead too, one level
      // further, so that the helpers stay ahead of the walk.
      if (listing->readAhead != nullptr) {
        // A folder's only sub-folder is no level further: a chain of them is opened
        // ahead down to the limit of folders held open, rather than walked one by one.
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

  // The facts of a small folder opened ahead, once the walk may see it: from its last
  // record back, so that a walk that reaches it meanwhile takes the first ones itself
  // rather than follow the helper record by record.
  static void FetchInline(ListingReadAhead& ahead) {
    for (size_t i = ahead.count; i-- > 0;) {
      if (ahead.abandoned.load(std::memory_order_relaxed)) return;
      Slot* slot = &ahead.slots[i];
      if (!Claim(&slot->state)) return;  // the walk has come this far
      FetchFacts(ahead, slot);
      Finish(slot, &slot->state);
    }
  }

  // Reads the folder's records into the listing's buffer, up to its end where they fit
  // (the walk then makes no read of its own), and gives a small folder's buffer back.
  static void ReadFolderAhead(int fd, PrefetchedListing* listing) {
    uint32_t filled = 0;
    while (kListingBufferSize - filled >= kRoomForRecord) {
      long got;
      do {
        got = syscall(SYS_getdents64, fd, listing->buffer.get() + filled, kListingBufferSize - filled);
      } while (got < 0 && errno == EINTR);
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

  void Serve() {
    std::vector<Batch> more;
    int64_t lookingNs = 0;
    for (;;) {
      Batch batch = Next(&lookingNs);
      if (batch.end == 0) break;
      const int64_t begun = NowNs();
      const std::shared_ptr<ListingReadAhead> owner = batch.ahead.lock();
      if (owner == nullptr) continue;
      ListingReadAhead& ahead = *owner;
      for (size_t i = batch.first; i < batch.end; i += batch.stride) {
        if (ahead.abandoned.load(std::memory_order_relaxed)) break;
        Slot* slot = &ahead.slots[i];
        if (batch.kind == Batch::Kind::Facts) {
          if (!Claim(&slot->state)) continue;
          FetchFacts(ahead, slot);
          Finish(slot, &slot->state);
        } else if (slot->isFolder) {
          if (!Claim(&slot->folderState)) continue;
          const std::shared_ptr<ListingReadAhead> fetchHere = PrefetchFolder(ahead, slot, &more);
          Finish(slot, &slot->folderState);
          if (fetchHere != nullptr) FetchInline(*fetchHere);
        }
      }
      Add(&more);
      more.clear();
      lookingNs = std::min(lookingNs + NowNs() - begun, kMostLookingNs);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) stopped_.notify_all();
  }

  unsigned helpers_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch> urgent_;
  std::vector<Batch> ahead_;  // taken from the back
  size_t sleeping_ = 0;               // helpers waiting on wake_
  std::atomic<size_t> queued_{0};     // batches in both, for looking without the lock
  std::atomic<unsigned> looking_{0};  // helpers between their last batch and sleep
  std::atomic<bool> stopping_{false};
  unsigned running_ = 0;  // helpers that have not stopped
  std::condition_variable stopped_;
};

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
  // Too few to be worth a helper's wake-up: the walk makes them itself.
  if (records.empty() || (records.size() < 2 && sharing == Sharing::Urgent)) return nullptr;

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
    case Sharing::Urgent: {
      size_t shares = (count + kLeastSharedRecords - 1) / kLeastSharedRecords;
      const size_t helpers = WantedHelpers();
      if (shares > helpers) shares = helpers;
      for (size_t first = 0; first < shares; ++first) {
        batches->push_back(Batch{ahead, first, count, shares, Batch::Kind::Facts, true});
      }
      break;
    }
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
    const size_t first = ahead->foldersIssuedTo;
    size_t end = first;
    size_t folders = 0;
    while (end < ahead->count && folders < kBatchFolders) folders += ahead->slots[end++].isFolder ? 1 : 0;
    ahead->foldersIssuedTo = end;
    ahead->foldersIssued += folders;
    if (folders > 0) batches->push_back(Batch{owner, first, end, 1, Batch::Kind::Folders, false});
  }
}

// The walk's read-aheads that may still be taken from, oldest first. Only the walk's
// thread uses it; queued batches hold theirs too, until a helper sees them given up.
std::deque<std::shared_ptr<ListingReadAhead>>& TheLiveReadAheads() {
  static thread_local std::deque<std::shared_ptr<ListingReadAhead>> live;
  return live;
}

// Makes the ahead one of the walk's, within the budget (the oldest are given up), and
// has its sub-folders opened ahead; those opened already, now a level nearer to the
// walk, have theirs opened too.
std::weak_ptr<ListingReadAhead> Keep(const std::shared_ptr<ListingReadAhead>& ahead, std::vector<Batch>* batches) {
  std::deque<std::shared_ptr<ListingReadAhead>>& live = TheLiveReadAheads();
  while (!live.empty() && bytesInUse.load(std::memory_order_relaxed) > kMemoryBudget) {
    live.front()->abandoned.store(true, std::memory_order_relaxed);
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
  HelperPool::The().Add(batches);
  return ahead;
}

// Moves the walk's place in the read-ahead past its slot, and the window of sub-folders
// opened ahead with it.
void PassSlot(const std::shared_ptr<ListingReadAhead>& ahead) {
  if (!ahead->slots[ahead->cursor++].isFolder) return;
  ++ahead->foldersPassed;
  if (ahead->foldersIssued >= ahead->foldersPassed + kFolderWindow / 2 || ahead->foldersIssuedTo >= ahead->count) return;
  std::vector<Batch> batches;
  AddFolderBatches(ahead.get(), ahead, &batches);
  HelperPool::The().Add(&batches);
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

unsigned ReadAheadHelpers() { return WantedHelpers() == 0 ? 0 : HelperPool::The().helpers(); }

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
  if (ahead == nullptr || HelperPool::The().helpers() == 0) return {};
  return Keep(ahead, &batches);
}

std::weak_ptr<ListingReadAhead> AdoptReadAhead(std::shared_ptr<ListingReadAhead> ahead) {
  if (ahead == nullptr) return {};
  std::vector<Batch> batches;
  return Keep(ahead, &batches);
}

void EndReadAhead(std::weak_ptr<ListingReadAhead>* ahead) {
  std::shared_ptr<ListingReadAhead> ended = ahead->lock();
  ahead->reset();
  if (ended == nullptr) return;
  ended->abandoned.store(true, std::memory_order_relaxed);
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
  // A helper that works on one of them lets it go when its batch is done.
  for (int wait = 0; wait < 200 && prefetchedFolders.load(std::memory_order_relaxed) > 0; ++wait) usleep(500);
  return true;
}

bool TakeFetchedFacts(const std::weak_ptr<ListingReadAhead>& weak, uint32_t position, FetchedFacts* facts) {
  const std::shared_ptr<ListingReadAhead> ahead = weak.lock();
  if (ahead == nullptr || ahead->abandoned.load(std::memory_order_relaxed)) return false;
  while (ahead->cursor < ahead->count && ahead->slots[ahead->cursor].position < position) {
    // Passed over: no helper is to start on it any more.
    Claim(&ahead->slots[ahead->cursor].state);
    PassSlot(ahead);
  }
  if (ahead->cursor >= ahead->count || ahead->slots[ahead->cursor].position != position) return false;
  Slot* slot = &ahead->slots[ahead->cursor];
  PassSlot(ahead);
  if (Claim(&slot->state)) return false;  // no helper had begun: the walk makes the calls itself
  WaitUntilDone(slot, &slot->state);
  slot->facts.Give(facts);
  return true;
}

std::unique_ptr<PrefetchedListing> TakePrefetchedListing(const std::weak_ptr<ListingReadAhead>& weak,
                                                         uint32_t position) {
  const std::shared_ptr<ListingReadAhead> ahead = weak.lock();
  if (ahead == nullptr) return nullptr;
  Slot* slot = SlotAt(*ahead, position);
  if (slot == nullptr || !slot->isFolder || Claim(&slot->folderState)) return nullptr;
  WaitUntilDone(slot, &slot->folderState);
  return std::move(slot->folder);
}
