// The read-ahead's helper threads: how many there are, the queue of batches they take
// work from, how an idle one looks for work, sleeps and is woken, and how they stop when
// the process exits. What a batch asks of a helper is the read-ahead's (read_ahead.h,
// which also tells what a helper may call).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class ListingReadAhead;
class NextRecordsAhead;

// Slots first, first + stride, ... before end of a read-ahead, which the batch does not
// keep alive: once the walk has ended it, its queued batches are passed over. Or the
// read of a listing's next records (next), passed over with the read-ahead of the
// buffer they follow; or the closing of the descriptors the walk handed over.
struct Batch {
  enum class Kind { Facts, Folders, NextRecords, Closes };
  std::weak_ptr<ListingReadAhead> ahead;
  size_t first;
  size_t end;
  size_t stride;
  Kind kind;
  bool urgent;  // for a listing the walk reads now, rather than one it will reach
  std::shared_ptr<NextRecordsAhead> next = nullptr;
};

// As many helpers as the process may use processors (its quota too), less the walk's own.
// 0 when built without read-ahead.
unsigned WantedHelpers();

// The helpers that run (started at the first call; fewer than wanted when the system
// refused a thread, more once they have waited for the disk).
unsigned StartedHelpers();

// Queues the batches for the helpers (moved from) and wakes as many as they need.
void AddBatches(std::vector<Batch>* batches);

// Whether this thread is one of the helpers (what a helper lets go of, it closes itself).
bool OnHelperThread();

// What a helper does with a batch is the read-ahead's (WorkOnBatch, read_ahead.h).
