// The helper pool of the read-ahead: threads, queue, looking, sleeping and stopping.
#include "helper_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "address_space.h"
#include "processor_quota.h"
#include "read_ahead.h"

namespace {

// Queued batches beyond which those of read-aheads since ended are dropped.
constexpr size_t kQueuedBeforePruning = 4096;
// More helpers than this only contend for the same folder.
constexpr unsigned kMostHelpers = 8;
// While the helpers wait for the disk rather than work, more of them keep more reads in
// flight: one more is started whenever a batch waited in its calls at least this often
// and this long beyond the processor time it used (a cold tree), up to this many in all.
// Warm, a batch waits at most briefly for a lock, and none is started; under a
// processor quota, or a limit of the address space, the count stays as it is. Beyond
// 16 they contend in the kernel for the folders they look names up in more than they
// add reads (a cold million files took a tenth longer with 32, and 33 MiB rather than 23).
constexpr long kWaitsOfWaitingBatch = 8;
constexpr int64_t kWaitingOfWaitingBatchNs = 2000000;
constexpr unsigned kMostWaitingHelpers = 16;
// Allocations from which on the memory is mapped of its own, and free memory at an
// arena's top from which on it is given back (KeepFreedMemory).
constexpr int kLeastMappedAllocation = 4 << 20;
constexpr int kLeastTrimmedFree = 64 << 20;
// A helper's stack: its calls are shallow.
constexpr size_t kHelperStack = 256 * 1024;
// How long an idle helper looks for work (yielding between looks) before it sleeps, at
// most, and how many look at once (the others sleep at once): the walk hands out the
// next batches a few microseconds after the last ones, and a wake-up costs it more
// than the calls of a small folder. A helper looks only as long as it has worked and
// not looked yet, so that waiting never costs more processor time than the work.
constexpr int64_t kMostLookingNs = 5000000;
constexpr unsigned kLookingHelpers = 8;

// How often this thread has waited in a call (voluntary context switches), and the
// processor time it has used.
struct ThreadWaits {
  long waits = 0;
  int64_t usedNs = 0;

  static ThreadWaits Now() {
    ThreadWaits now;
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return now;
    now.waits = usage.ru_nvcsw;
    now.usedNs = (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
                 (static_cast<int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
    return now;
  }
};

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

thread_local bool onHelper = false;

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
  unsigned helpers() const { return helpers_.load(std::memory_order_relaxed); }

  // Batches for the walk's present listing are taken first, in order (the read of its
  // next records first of all); the others last in, first out, so that the helpers go
  // down the tree as the walk will, the batches of one call in their order.
  void Add(std::vector<Batch>* batches) {
    if (batches->empty()) return;
    size_t sleeping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      for (Batch& batch : *batches) {
        if (!batch.urgent) continue;
        // The read of a listing's next records before all: a large folder's read takes
        // about as long as the walk takes for the records before them.
        if (batch.kind == Batch::Kind::NextRecords) {
          urgent_.push_front(std::move(batch));
        } else {
          urgent_.push_back(std::move(batch));
        }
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
    KeepFreedMemory();
    // The helpers run on small stacks. They allocate from arenas of their own (but under
    // a limit of the address space): the records they make are freed by the walk, and
    // one shared arena's lock, taken for both, costs the walk more than the calls it is
    // spared.
    for (unsigned i = 0; i < wanted; ++i) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!StartHelper()) break;
    }
    mayAddWaiting_.store(helpers_.load(std::memory_order_relaxed) == wanted && !AddressSpaceLimited() &&
                             !ProcessorQuotaApplies(),
                         std::memory_order_relaxed);
    if (helpers_.load(std::memory_order_relaxed) > 0) std::atexit([] { The().Stop(); });
  }

  // One more helper thread (under mutex_): false when the system refused it.
  bool StartHelper() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kHelperStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ++running_;
    const bool started = pthread_create(&thread, &attributes, &HelperPool::Start, this) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
      --running_;
      return false;
    }
    helpers_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Called by a helper whose batch waited in its calls.
  void AddWaitingHelper() {
    if (!mayAddWaiting_.load(std::memory_order_relaxed) ||
        helpers_.load(std::memory_order_relaxed) >= kMostWaitingHelpers) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed) || helpers_.load(std::memory_order_relaxed) >= kMostWaitingHelpers) {
      return;
    }
    if (!StartHelper()) mayAddWaiting_.store(false, std::memory_order_relaxed);
  }

  // An arena of its own reserves 64 MiB of address space for each helper: under a limit
  // of the address space, all share the walk's, which grows only as far as it is used.
  static void ShareArenaUnderAddressLimit() {
#ifdef M_ARENA_MAX
    if (AddressSpaceLimited()) mallopt(M_ARENA_MAX, 1);
#endif
  }

  // The read-ahead's buffers and slots are freed by the walk while helpers allocate the
  // next ones: the larger ones mapped and unmapped each time, and the arenas trimmed
  // and grown again, cost the walk a page fault per page and every thread a flush of
  // its address translations (a million files: 20,000 page faults instead of 3,000,
  // and 11 % longer). What is freed is kept for the next instead, within the bounds of
  // the read-ahead.
  static void KeepFreedMemory() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    mallopt(M_MMAP_THRESHOLD, kLeastMappedAllocation);
    mallopt(M_TRIM_THRESHOLD, kLeastTrimmedFree);
#endif
  }

  static void* Start(void* pool) {
    onHelper = true;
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

  void Serve() {
    std::vector<Batch> more;
    int64_t lookingNs = 0;
    for (;;) {
      Batch batch = Next(&lookingNs);
      if (batch.end == 0) break;
      const int64_t begun = NowNs();
      const bool mayAdd = mayAddWaiting_.load(std::memory_order_relaxed);
      const ThreadWaits before = mayAdd ? ThreadWaits::Now() : ThreadWaits();
      if (!WorkOnBatch(batch, &more)) continue;
      if (mayAdd) {
        const ThreadWaits after = ThreadWaits::Now();
        if (after.waits - before.waits >= kWaitsOfWaitingBatch &&
            NowNs() - begun - (after.usedNs - before.usedNs) >= kWaitingOfWaitingBatchNs) {
          AddWaitingHelper();
        }
      }
      Add(&more);
      more.clear();
      lookingNs = std::min(lookingNs + NowNs() - begun, kMostLookingNs);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) stopped_.notify_all();
  }

  std::atomic<unsigned> helpers_{0};
  // Set once the first helpers run, cleared when the system refused a thread: a helper
  // that sees it late starts one more at most.
  std::atomic<bool> mayAddWaiting_{false};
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

}  // namespace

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

unsigned StartedHelpers() { return WantedHelpers() == 0 ? 0 : HelperPool::The().helpers(); }

void AddBatches(std::vector<Batch>* batches) { HelperPool::The().Add(batches); }

bool OnHelperThread() { return onHelper; }
