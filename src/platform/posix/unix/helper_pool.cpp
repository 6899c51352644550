// The helper pool of the read-ahead: threads, queue, sleeping and stopping.
#include "helper_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "processor_quota.h"
#include "read_ahead.h"

namespace {

// Queued batches beyond which those of read-aheads since ended are dropped.
constexpr size_t kQueuedBeforePruning = 4096;
// More helpers than this only contend for the same folder.
constexpr unsigned kMostHelpers = 8;
// A helper's stack: its calls are shallow.
constexpr size_t kHelperStack = 256 * 1024;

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
    size_t wake;
    size_t urgent = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      for (Batch& batch : *batches) {
        if (!batch.urgent) continue;
        urgent_.push_back(std::move(batch));
        ++urgent;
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
      wake = MoreQueuedThanAwake() ? 1 : 0;
      // The shares of the listing the walk reads now are wanted at once, by as many
      // helpers as there are shares.
      if (urgent > wake) wake = urgent < sleeping_ ? urgent : sleeping_;
    }
    // Else one wake-up at most, and only for more batches than helpers awake: one that
    // is awake takes the batch when it is done with its own, and each one that takes a
    // batch wakes the next while that holds (Next). A wake-up costs the caller, mostly
    // the walk, more than a small folder's calls.
    for (size_t i = 0; i < wake; ++i) wake_.notify_one();
  }

 private:
  // Under the lock.
  bool MoreQueuedThanAwake() const {
    return sleeping_ > 0 && urgent_.size() + ahead_.size() > helpers_ - sleeping_;
  }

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
  // An idle helper sleeps at once: looking for work would take a processor from the
  // walk, and from the other helpers, for less than a wake-up costs. One that finds
  // more queued behind its batch wakes another.
  Batch Next() {
    std::unique_lock<std::mutex> lock(mutex_);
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
    if (MoreQueuedThanAwake()) wake_.notify_one();
    return batch;
  }

  void Serve() {
    std::vector<Batch> more;
    for (;;) {
      Batch batch = Next();
      if (batch.end == 0) break;
      if (!WorkOnBatch(batch, &more)) continue;
      Add(&more);
      more.clear();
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
