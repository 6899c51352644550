// Read-ahead: helper threads that make, ahead of the walk, the two calls the walk makes
// for each entry of the folder it lists (its statx, and the size query of its
// extended attribute names), while the walk itself stays one thread.
//
// When a listing reads a buffer of records, the records' names are handed to the
// helpers in batches. The walk then takes each record's facts in listing order: done
// by a helper, or, where no helper has begun yet, made by the walk itself, so it
// never waits for work that has not started. Every fact is what the system answered
// for that entry, failures included, and it is used at the place where the walk's own
// call would have been made.
//
// Bounded: only the buffers of the deepest few listings are fetched for (a few
// thousand records in all); an older one is given up, and the walk then makes its
// calls itself. There are as many helpers as the process may use processors, less the
// walk's own; with one processor there are none, and nothing is fetched ahead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "folder_anchors.h"

// What a helper learnt of one entry.
struct FetchedFacts {
  int statError = 0;    // 0, or the errno of the statx
  struct statx info;    // the statx (kEntryStatxMask), when statError is 0
  int listError = -1;   // 0: listSize holds the answer of the size query of its names;
  ssize_t listSize = 0; // else it was not asked (or failed) and the walk asks itself
};

class ListingReadAhead;

// Hands the records of one listing buffer (bytes as getdents64 wrote them) to the
// helpers; skip: the place of a record whose statx is made already (UINT32_MAX: none).
// The folder's descriptor stays open while a helper uses it. The read-ahead lives until
// EndReadAhead, or until newer ones need its room; empty without helpers.
std::weak_ptr<ListingReadAhead> StartReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                               uint32_t size, uint32_t skip);

// The facts of the record at this place of the buffer: true with facts filled when a
// helper made them (waiting for one that has begun), false when the walk is to make
// them itself (no helper had begun, the place holds no record fetched for, or the
// read-ahead was given up). Places are taken in increasing order.
bool TakeFetchedFacts(const std::weak_ptr<ListingReadAhead>& ahead, uint32_t position, FetchedFacts* facts);

// The walk takes nothing more from it (its buffer is read, or its listing closed).
void EndReadAhead(std::weak_ptr<ListingReadAhead>* ahead);

// The number of helper threads (0: read-ahead is off).
unsigned ReadAheadHelpers();
