// The helper threads of the read-ahead and the records they fetch for.
#include "read_ahead.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/xattr.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entry_facts.h"
#include "xattr_target.h"

namespace {

// The fixed part of a getdents64 record (see find_files.cpp).
constexpr size_t kDirentLengthOffset = 16;
constexpr size_t kDirentNameOffset = 19;
// Records handed to a helper at once: one wake-up serves many entries.
constexpr size_t kBatchRecords = 24;
// What the fetched records of all listings may hold at once, names and facts.
constexpr size_t kMemoryBudget = 4u << 20;
// More helpers than this only contend for the same folder.
constexpr unsigned kMostHelpers = 8;
// How often an idle helper looks for work (yielding between looks) before it sleeps,
// and how many look at once (the others sleep at once).
constexpr int kLooksBeforeSleep = 20000;
constexpr unsigned kLookingHelpers = 2;
// How often the walk looks at a slot a helper is busy with before it sleeps on it.
constexpr int kLooksBeforeWait = 4000;

enum SlotState : uint32_t { kPending = 0, kClaimed = 1, kDone = 2 };

struct Slot {
  std::atomic<uint32_t> state{kPending};
  std::atomic<uint32_t> waiting{0};  // the walk sleeps on state
  uint32_t position = 0;             // of the record in the buffer
  uint32_t nameOffset = 0;           // of its name in the copy
  FetchedFacts facts;
};

}  // namespace

class ListingReadAhead {
 public:
  ListingReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer, uint32_t size, size_t count)
      : folder(folder), names(new char[size]), size(size), slots(new Slot[count]), count(count) {
    std::memcpy(names.get(), buffer, size);
  }
  size_t Bytes() const { return size + count * sizeof(Slot); }

  const std::shared_ptr<FolderAnchor> folder;
  const std::unique_ptr<char[]> names;  // the buffer's copy, where the slots' names lie
  const uint32_t size;
  const std::unique_ptr<Slot[]> slots;
  const size_t count;
  size_t cursor = 0;                   // the walk's: slots before it are taken
  std::atomic<bool> abandoned{false};  // the walk takes no more from it
};

namespace {

void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// The two calls the walk makes for the entry (find_files.cpp, stream_listing.cpp).
void Fetch(const ListingReadAhead& ahead, Slot* slot) {
  FetchedFacts& facts = slot->facts;
  const char* name = ahead.names.get() + slot->nameOffset;
  // By the folder's path where it is known and short: calls on one descriptor from many
  // threads contend for it, while a path is looked up without a write to anything shared.
  static thread_local std::string path;
  const std::string& folderPath = ahead.folder->path();
  const size_t nameLength = std::strlen(name);
  const bool byPath = !folderPath.empty() && folderPath.size() + 1 + nameLength < PATH_MAX;
  if (byPath) {
    path.assign(folderPath);
    if (path.back() != '/') path.push_back('/');
    path.append(name, nameLength);
  }
  const int dirfd = byPath ? AT_FDCWD : ahead.folder->fd();
  const char* where = byPath ? path.c_str() : name;
  facts.statError =
      statx(dirfd, where, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, &facts.info) == 0 ? 0 : errno;
  facts.listError = -1;
  if (facts.statError == 0 && (S_ISREG(facts.info.stx_mode) || S_ISDIR(facts.info.stx_mode))) {
    const ssize_t size = byPath ? llistxattr(where, nullptr, 0)
                                : XattrTarget::InFolder(ahead.folder.get(), name, false).List(nullptr, 0);
    if (size >= 0) {
      facts.listSize = size;
      facts.listError = 0;
    }
  }
}

// Makes the facts of a pending slot; false when another has claimed it.
bool Claim(Slot* slot) {
  uint32_t expected = kPending;
  return slot->state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire);
}

// Sequentially consistent with the walk's side in TakeFetchedFacts: either the walk
// sees the slot done, or the helper sees it waiting and wakes it.
void Finish(Slot* slot) {
  slot->state.store(kDone, std::memory_order_seq_cst);
  if (slot->waiting.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&slot->state);
}

struct Batch {
  std::shared_ptr<ListingReadAhead> ahead;
  size_t first;
  size_t end;
};

class HelperPool {
 public:
  static HelperPool& The() {
    // Never destroyed: helpers may still wait on it while the process exits.
    static HelperPool* pool = new HelperPool;
    return *pool;
  }
  unsigned helpers() const { return helpers_; }

  void Add(std::vector<Batch>* batches) {
    size_t sleeping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Batch& batch : *batches) queue_.push_back(std::move(batch));
      queued_.store(queue_.size(), std::memory_order_seq_cst);
      sleeping = sleeping_;
    }
    // A helper that is looking takes a batch without a wake-up, which costs the walk more
    // than the calls of a small folder.
    const unsigned looking = looking_.load(std::memory_order_seq_cst);
    if (sleeping == 0 || batches->size() <= looking) return;
    if (batches->size() - looking == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }

 private:
  HelperPool() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    unsigned processors = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
    helpers_ = processors > 1 ? processors - 1 : 0;
    if (helpers_ > kMostHelpers) helpers_ = kMostHelpers;
    for (unsigned i = 0; i < helpers_; ++i) {
      std::thread(&HelperPool::Serve, this).detach();
    }
  }

  // The next batch; a helper looks for a while before it sleeps, as the walk hands out
  // the next folder's batches a few microseconds after the last ones.
  Batch Next() {
    if (looking_.fetch_add(1, std::memory_order_seq_cst) < kLookingHelpers) {
      for (int look = 0; look < kLooksBeforeSleep && queued_.load(std::memory_order_seq_cst) == 0; ++look) {
        sched_yield();
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    looking_.fetch_sub(1, std::memory_order_seq_cst);
    ++sleeping_;
    wake_.wait(lock, [this] { return !queue_.empty(); });
    --sleeping_;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    return batch;
  }

  void Serve() {
    for (;;) {
      Batch batch = Next();
      ListingReadAhead& ahead = *batch.ahead;
      for (size_t i = batch.first; i < batch.end; ++i) {
        if (ahead.abandoned.load(std::memory_order_relaxed)) break;
        Slot* slot = &ahead.slots[i];
        if (!Claim(slot)) continue;
        Fetch(ahead, slot);
        Finish(slot);
      }
    }
  }

  unsigned helpers_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch> queue_;
  size_t sleeping_ = 0;                // helpers waiting on wake_
  std::atomic<size_t> queued_{0};      // queue_.size(), for looking without the lock
  std::atomic<unsigned> looking_{0};   // helpers between their last batch and sleep
};

// The walk's read-aheads that may still be taken from, oldest first, and what they
// hold. Only the walk's thread uses it; queued batches hold theirs too, until a helper
// has seen them given up.
struct LiveReadAheads {
  std::deque<std::shared_ptr<ListingReadAhead>> live;
  size_t bytes = 0;
};

LiveReadAheads& TheLiveReadAheads() {
  static thread_local LiveReadAheads live;
  return live;
}

void GiveUp(const std::shared_ptr<ListingReadAhead>& ahead) {
  ahead->abandoned.store(true, std::memory_order_relaxed);
  TheLiveReadAheads().bytes -= ahead->Bytes();
}

}  // namespace

unsigned ReadAheadHelpers() {
#ifdef DIROMETER_NO_READ_AHEAD
  return 0;
#else
  return HelperPool::The().helpers();
#endif
}

std::weak_ptr<ListingReadAhead> StartReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                               uint32_t size, uint32_t skip) {
  if (ReadAheadHelpers() == 0 || folder == nullptr || size == 0) return {};
  std::vector<std::pair<uint32_t, uint32_t>> records;  // place, name offset
  for (uint32_t at = 0; at + kDirentNameOffset < size;) {
    uint16_t length;
    std::memcpy(&length, buffer + at + kDirentLengthOffset, sizeof(length));
    if (length <= kDirentNameOffset || length > size - at) break;
    const char* name = buffer + at + kDirentNameOffset;
    const size_t nameLength = strnlen(name, length - kDirentNameOffset);
    const bool dot = (nameLength == 1 && name[0] == '.') || (nameLength == 2 && name[0] == '.' && name[1] == '.');
    // A name must end inside its record for a helper to pass it on.
    if (nameLength > 0 && nameLength < length - kDirentNameOffset && !dot && at != skip) {
      records.emplace_back(at, at + static_cast<uint32_t>(kDirentNameOffset));
    }
    at += length;
  }
  // Too few to be worth a helper's wake-up: the walk makes them itself.
  if (records.size() < 2) return {};

  std::shared_ptr<ListingReadAhead> ahead = std::make_shared<ListingReadAhead>(folder, buffer, size, records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ahead->slots[i].position = records[i].first;
    ahead->slots[i].nameOffset = records[i].second;
  }
  // Within the budget: the oldest are given up.
  LiveReadAheads& live = TheLiveReadAheads();
  while (!live.live.empty() && live.bytes + ahead->Bytes() > kMemoryBudget) {
    GiveUp(live.live.front());
    live.live.pop_front();
  }
  live.live.push_back(ahead);
  live.bytes += ahead->Bytes();

  std::vector<Batch> batches;
  for (size_t first = 0; first < records.size(); first += kBatchRecords) {
    const size_t end = first + kBatchRecords < records.size() ? first + kBatchRecords : records.size();
    batches.push_back(Batch{ahead, first, end});
  }
  HelperPool::The().Add(&batches);
  return ahead;
}

void EndReadAhead(std::weak_ptr<ListingReadAhead>* ahead) {
  std::shared_ptr<ListingReadAhead> ended = ahead->lock();
  ahead->reset();
  if (ended == nullptr) return;
  std::deque<std::shared_ptr<ListingReadAhead>>& live = TheLiveReadAheads().live;
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (*it != ended) continue;
    GiveUp(ended);
    live.erase(it);
    return;
  }
}

bool TakeFetchedFacts(const std::weak_ptr<ListingReadAhead>& weak, uint32_t position, FetchedFacts* facts) {
  const std::shared_ptr<ListingReadAhead> ahead = weak.lock();
  if (ahead == nullptr || ahead->abandoned.load(std::memory_order_relaxed)) return false;
  while (ahead->cursor < ahead->count && ahead->slots[ahead->cursor].position < position) {
    // Passed over: no helper is to start on it any more.
    Claim(&ahead->slots[ahead->cursor]);
    ++ahead->cursor;
  }
  if (ahead->cursor >= ahead->count || ahead->slots[ahead->cursor].position != position) return false;
  Slot* slot = &ahead->slots[ahead->cursor++];
  if (Claim(slot)) return false;  // no helper had begun: the walk makes the calls itself
  // A helper has begun on it: its facts are there as soon as it is done.
  // A helper is done within microseconds while the data is cached: the walk looks on
  // rather than sleep.
  for (int look = 0; look < kLooksBeforeWait && slot->state.load(std::memory_order_acquire) != kDone; ++look) {
    __builtin_ia32_pause();
  }
  if (slot->state.load(std::memory_order_acquire) != kDone) {
    slot->waiting.store(1, std::memory_order_seq_cst);
    for (uint32_t state = slot->state.load(std::memory_order_seq_cst); state != kDone;
         state = slot->state.load(std::memory_order_seq_cst)) {
      FutexWait(&slot->state, state);
    }
  }
  *facts = slot->facts;
  return true;
}
