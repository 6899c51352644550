// The helper threads of the read-ahead and the records they fetch for.
#include "read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "dirent_records.h"
#include "ntfs3g.h"
#include "xattr_target.h"

namespace {

// Records handed to a helper at once: one wake-up serves many entries.
constexpr size_t kBatchRecords = 24;
// Sub-folders handed to a helper at once: each costs an open and a listing.
constexpr size_t kBatchFolders = 4;
// What fetched records and prefetched listings may hold at once.
constexpr size_t kMemoryBudget = 2u << 20;
// Sub-folders held open ahead of the walk at once, and how many levels ahead.
constexpr int kMostPrefetchedFolders = 48;
constexpr unsigned kFoldersAhead = 2;
// More helpers than this only contend for the same folder.
constexpr unsigned kMostHelpers = 8;
// A helper's stack: its calls are shallow.
constexpr size_t kHelperStack = 256 * 1024;
// How often an idle helper looks for work (yielding between looks) before it sleeps,
// and how many look at once (the others sleep at once): the walk hands out the next
// batches a few microseconds after the last ones, and a wake-up costs it more than
// the calls of a small folder.
constexpr int kLooksBeforeSleep = 20000;
constexpr unsigned kLookingHelpers = 8;
// How often the walk looks at a slot a helper is busy with before it sleeps on it.
constexpr int kLooksBeforeWait = 4000;

enum SlotState : uint32_t { kPending = 0, kClaimed = 1, kDone = 2 };

std::atomic<size_t> bytesInUse{0};
std::atomic<int> prefetchedFolders{0};

struct Slot {
  std::atomic<uint32_t> state{kPending};        // of facts
  std::atomic<uint32_t> folderState{kPending};  // of folder (kClaimed by the walk: not to be opened)
  std::atomic<uint32_t> waiting{0};             // the walk sleeps on one of the states
  uint32_t position = 0;                        // of the record in the buffer
  uint32_t nameOffset = 0;                      // of its name in the copy
  bool isFolder = false;                        // as the listing tells
  FetchedFacts facts;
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
  unsigned depth = 0;                  // levels below the walk's own listings
  size_t cursor = 0;                   // the walk's: slots before it are taken
  std::atomic<bool> abandoned{false};  // the walk takes no more from it
};

PrefetchedListing::~PrefetchedListing() {
  if (!counted) return;
  prefetchedFolders.fetch_sub(1, std::memory_order_relaxed);
  bytesInUse.fetch_sub(kListingBufferSize, std::memory_order_relaxed);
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

// The calls the walk makes for the entry (find_files.cpp, stream_listing.cpp; for a
// symbolic link the look at its target and its text, device_io.cpp), on the folder's
// descriptor alone: a helper never reads what the walk may still write.
void FetchFacts(const ListingReadAhead& ahead, Slot* slot) {
  FetchedFacts& facts = slot->facts;
  const char* name = ahead.NameOf(*slot);
  const int fd = ahead.folder->fd();
  facts.statError = statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, &facts.info) == 0 ? 0 : errno;
  facts.listError = -1;
  facts.linkTarget = LinkTarget::NotLookedAt;
  facts.linkTextLength = -1;
  if (facts.statError != 0) return;
  const mode_t mode = facts.info.stx_mode;
  ssize_t size;
  if ((S_ISREG(mode) || S_ISDIR(mode)) && ListXattrAt(fd, name, false, nullptr, 0, &size) && size >= 0) {
    facts.listSize = size;
    facts.listError = 0;
  }
  // ntfs-3g describes its links from their NTFS metadata instead.
  if (S_ISLNK(mode) &&
      KnownNtfs3gVolume(makedev(facts.info.stx_dev_major, facts.info.stx_dev_minor), MountIdOf(facts.info)) == 0) {
    facts.linkTarget = LinkTargetAt(fd, name);
    const ssize_t got = readlinkat(fd, name, facts.linkText, sizeof(facts.linkText));
    // A text that fills the room may go on beyond it.
    if (got >= 0 && static_cast<size_t>(got) < sizeof(facts.linkText)) facts.linkTextLength = static_cast<int>(got);
  }
}

// As many helpers as the process may use processors, less the walk's own.
unsigned WantedHelpers() {
#ifdef DIROMETER_NO_READ_AHEAD
  return 0;
#else
  static const unsigned wanted = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const unsigned processors =
        sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
    return processors > 1 ? (processors - 1 < kMostHelpers ? processors - 1 : kMostHelpers) : 0;
  }();
  return wanted;
#endif
}

struct Batch {
  enum class Kind { Facts, Folders };
  std::shared_ptr<ListingReadAhead> ahead;
  size_t first;
  size_t end;
  Kind kind;
};

std::shared_ptr<ListingReadAhead> MakeReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                                uint32_t size, uint32_t skip, const MountKey& mount,
                                                std::vector<Batch>* batches);
void AddFolderBatches(const std::shared_ptr<ListingReadAhead>& ahead, std::vector<Batch>* batches);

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
    queue_.clear();
    wake_.notify_all();
    stopped_.wait(lock, [this] { return running_ == 0; });
  }
  unsigned helpers() const { return helpers_; }

  void Add(std::vector<Batch>* batches) {
    if (batches->empty()) return;
    size_t sleeping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      for (Batch& batch : *batches) queue_.push_back(std::move(batch));
      queued_.store(queue_.size(), std::memory_order_seq_cst);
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
    // The helpers share the walk's allocator arenas rather than reserve their own, and
    // run on small stacks: the walk's address space stays what it was without them.
    mallopt(M_ARENA_MAX, 1);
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

  static void* Start(void* pool) {
    static_cast<HelperPool*>(pool)->Serve();
    return nullptr;
  }

  // The next batch; one without a read-ahead when the helper is to stop.
  Batch Next() {
    if (looking_.fetch_add(1, std::memory_order_seq_cst) < kLookingHelpers) {
      for (int look = 0; look < kLooksBeforeSleep && queued_.load(std::memory_order_seq_cst) == 0 &&
                         !stopping_.load(std::memory_order_relaxed);
           ++look) {
        sched_yield();
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    looking_.fetch_sub(1, std::memory_order_seq_cst);
    ++sleeping_;
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_.load(std::memory_order_relaxed); });
    --sleeping_;
    if (stopping_.load(std::memory_order_relaxed)) return Batch{nullptr, 0, 0, Batch::Kind::Facts};
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_seq_cst);
    return batch;
  }

  // Opens and reads the slot's sub-folder ahead, as the walk would (find_files.cpp).
  void PrefetchFolder(const ListingReadAhead& ahead, Slot* slot, std::vector<Batch>* batches) {
    if (prefetchedFolders.fetch_add(1, std::memory_order_relaxed) >= kMostPrefetchedFolders ||
        bytesInUse.load(std::memory_order_relaxed) + kListingBufferSize > kMemoryBudget) {
      prefetchedFolders.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    std::unique_ptr<PrefetchedListing> listing(new PrefetchedListing);
    listing->counted = true;
    bytesInUse.fetch_add(kListingBufferSize, std::memory_order_relaxed);
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, ahead.folder->fd(), ahead.NameOf(*slot), &how, sizeof(how));
    if (fd < 0) return;  // the walk opens it itself, and learns why it cannot
    listing->folder = std::make_shared<FolderAnchor>(static_cast<int>(fd));
    listing->buffer.reset(new char[kListingBufferSize]);
    long got;
    do {
      got = syscall(SYS_getdents64, static_cast<int>(fd), listing->buffer.get(), kListingBufferSize);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      listing->readError = errno;
    } else {
      listing->size = static_cast<uint32_t>(got);
      if (got > 0 && bytesInUse.load(std::memory_order_relaxed) < kMemoryBudget) {
        listing->readAhead = MakeReadAhead(listing->folder, listing->buffer.get(), listing->size, UINT32_MAX,
                                           ahead.mount, batches);
        // Small folders pass quickly: their sub-folders are opened ahead too, one level
        // further, so that the helpers stay ahead of the walk.
        if (listing->readAhead != nullptr && ahead.depth + 1 < kFoldersAhead) {
          listing->readAhead->depth = ahead.depth + 1;
          AddFolderBatches(listing->readAhead, batches);
        }
      }
    }
    slot->folder = std::move(listing);
  }

  void Serve() {
    std::vector<Batch> more;
    for (;;) {
      Batch batch = Next();
      if (batch.ahead == nullptr) break;
      ListingReadAhead& ahead = *batch.ahead;
      for (size_t i = batch.first; i < batch.end; ++i) {
        if (ahead.abandoned.load(std::memory_order_relaxed)) break;
        Slot* slot = &ahead.slots[i];
        if (batch.kind == Batch::Kind::Facts) {
          if (!Claim(&slot->state)) continue;
          FetchFacts(ahead, slot);
          Finish(slot, &slot->state);
        } else if (slot->isFolder) {
          if (!Claim(&slot->folderState)) continue;
          PrefetchFolder(ahead, slot, &more);
          Finish(slot, &slot->folderState);
        }
      }
      batch.ahead.reset();
      Add(&more);
      more.clear();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) stopped_.notify_all();
  }

  unsigned helpers_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch> queue_;
  size_t sleeping_ = 0;               // helpers waiting on wake_
  std::atomic<size_t> queued_{0};     // queue_.size(), for looking without the lock
  std::atomic<unsigned> looking_{0};  // helpers between their last batch and sleep
  std::atomic<bool> stopping_{false};
  unsigned running_ = 0;  // helpers that have not stopped
  std::condition_variable stopped_;
};

std::shared_ptr<ListingReadAhead> MakeReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                                uint32_t size, uint32_t skip, const MountKey& mount,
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
  if (records.size() < 2) return nullptr;

  std::shared_ptr<ListingReadAhead> ahead = std::make_shared<ListingReadAhead>(folder, buffer, size, records.size(), mount);
  for (size_t i = 0; i < records.size(); ++i) {
    Slot& slot = ahead->slots[i];
    slot.position = places[i];
    slot.nameOffset = static_cast<uint32_t>(records[i].name - buffer);
    slot.isFolder = records[i].type == DT_DIR;
  }
  for (size_t first = 0; first < records.size(); first += kBatchRecords) {
    const size_t end = first + kBatchRecords < records.size() ? first + kBatchRecords : records.size();
    batches->push_back(Batch{ahead, first, end, Batch::Kind::Facts});
  }
  return ahead;
}

void AddFolderBatches(const std::shared_ptr<ListingReadAhead>& ahead, std::vector<Batch>* batches) {
  size_t first = 0;
  while (first < ahead->count) {
    size_t end = first;
    size_t folders = 0;
    while (end < ahead->count && folders < kBatchFolders) folders += ahead->slots[end++].isFolder ? 1 : 0;
    if (folders > 0) batches->push_back(Batch{ahead, first, end, Batch::Kind::Folders});
    first = end;
  }
}

// The walk's read-aheads that may still be taken from, oldest first. Only the walk's
// thread uses it; queued batches hold theirs too, until a helper sees them given up.
std::deque<std::shared_ptr<ListingReadAhead>>& TheLiveReadAheads() {
  static thread_local std::deque<std::shared_ptr<ListingReadAhead>> live;
  return live;
}

// Makes the ahead one of the walk's, within the budget (the oldest are given up), and
// has its sub-folders opened ahead.
std::weak_ptr<ListingReadAhead> Keep(const std::shared_ptr<ListingReadAhead>& ahead, std::vector<Batch>* batches) {
  std::deque<std::shared_ptr<ListingReadAhead>>& live = TheLiveReadAheads();
  while (!live.empty() && bytesInUse.load(std::memory_order_relaxed) > kMemoryBudget) {
    live.front()->abandoned.store(true, std::memory_order_relaxed);
    live.pop_front();
  }
  live.push_back(ahead);
  AddFolderBatches(ahead, batches);
  HelperPool::The().Add(batches);
  return ahead;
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

std::weak_ptr<ListingReadAhead> StartReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                               uint32_t size, uint32_t skip, const MountKey& mount) {
  if (WantedHelpers() == 0 || folder == nullptr || size == 0) return {};
  std::vector<Batch> batches;
  const std::shared_ptr<ListingReadAhead> ahead = MakeReadAhead(folder, buffer, size, skip, mount, &batches);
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

bool TakeFetchedFacts(const std::weak_ptr<ListingReadAhead>& weak, uint32_t position, FetchedFacts* facts) {
  const std::shared_ptr<ListingReadAhead> ahead = weak.lock();
  if (ahead == nullptr || ahead->abandoned.load(std::memory_order_relaxed)) return false;
  while (ahead->cursor < ahead->count && ahead->slots[ahead->cursor].position < position) {
    // Passed over: no helper is to start on it any more.
    Claim(&ahead->slots[ahead->cursor].state);
    ++ahead->cursor;
  }
  if (ahead->cursor >= ahead->count || ahead->slots[ahead->cursor].position != position) return false;
  Slot* slot = &ahead->slots[ahead->cursor++];
  if (Claim(&slot->state)) return false;  // no helper had begun: the walk makes the calls itself
  WaitUntilDone(slot, &slot->state);
  *facts = slot->facts;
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
