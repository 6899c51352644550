// Read-ahead: helper threads that make, ahead of the walk, the calls the walk makes for
// the entries of the folder it lists (each entry's statx and the size query of its
// extended attribute names; for a symbolic link off ntfs-3g the look at its target and
// its text) and for the sub-folders it goes into next (their opening, their first
// listing, and the same calls for their entries), while the walk itself stays one thread.
//
// When the walk reads a buffer of records, they are shared out among the helpers at
// once; where the buffer is nearly full, a helper reads the folder's next records
// meanwhile and shares them out in turn, and reads on, up to two buffers beyond the
// walk's, so that the walk takes the next buffers from them rather than read them
// itself. The sub-folders that come next in it are opened, read (their first buffers,
// and the next two of a large one) and their records fetched in turn, a few levels
// down (a folder's only sub-folder adds no level, so that a chain of them is gone down
// as far as the bounds allow); this work is taken newest first, so that the helpers go
// down the tree in the order the walk will, and once the walk goes into such a folder,
// what no helper has begun on of it is shared out as for a buffer it has just read. The
// walk then takes each record's facts in listing order: done by a helper, or, where no
// helper has begun yet, made by the walk itself, so that it never waits for work that
// has not started; where it would wait for its one helper's slot (two processors), it
// makes the calls of the farthest slots still pending itself meanwhile (the helper
// takes them from the front), so that the two processors share a folder's calls. Every
// fact is what the system answered for that entry, failures included, and it is used
// at the place where the walk's own call would have been made: both make it through
// the same function (entry_calls.h).
//
// Bounded: what fetched records and prefetched listings hold is kept within 8 MiB (1.5
// MiB under a limit of the address space), and 192 KiB more for each helper started
// while they wait for the disk (at most 9.5 MiB; the oldest read-aheads are given up,
// and the walk then makes their calls itself), a listing's sub-folders are opened only
// a few ahead of the walk's place in it, and at most 128 for each helper are held open
// ahead, never more than half of what the process may open; one not opened for these
// bounds is handed out again once a quarter of them is free.
// There are as many helpers as the process may use processors (its affinity mask and its
// cgroup's processor quota, processor_quota.h) less the walk's own, at most eight, and
// more while they wait for the disk (up to 16, not under a quota); with one processor
// there are none and nothing is fetched (helper_pool.h).
//
// The threads and what they own:
// - The walk's alone, never touched by a helper: every folder listing (FolderSearch) and
//   the open listings (folder_search.cpp, a process global without a lock), the last
//   listed entry (thread-local), the registry of open folders (folder_anchors.cpp,
//   without a lock: no helper resolves a path), the live read-aheads (read_ahead.cpp,
//   thread-local), the handles' objects, and of a read-ahead its cursor, the far end it
//   claims slots from and its window of sub-folders once the walk has it (the helper
//   that made it sets them before the walk can see it).
// - What a helper calls: the entry calls (entry_calls.h) on the descriptor of the
//   read-ahead's folder, the listing read on the descriptor of a listing whose next
//   records it was given to read (which the walk then reads from no more until it has
//   taken them, and lets go of when the listing is parked; the helper that read them
//   begins the next read only once its own has ended), readlinkat, the look at a
//   link's target (link_target_look.h, which takes its lookers in turn), the ntfs-3g
//   volume cache (ntfs3g.h, under its own lock), and for a folder it opened ahead the
//   making of that folder's read-ahead. It reads only the read-ahead's copy of the
//   records and writes only the slots it has claimed. It sets no last error and resolves
//   no path.
// - Who closes a folder's descriptor: the last holder of its FolderAnchor. The listing,
//   the paths resolved against it and the handles opened through them are the walk's;
//   a read-ahead holds its folder too, a helper holds the read-ahead while it works on
//   one of its batches, and the walk the one it takes facts from, once for all its
//   entries rather than per entry, until it gives it up. So when the walk has given a
//   read-ahead up meanwhile, the helper's batch ends with the last hold and the helper
//   closes the descriptor (a few in a hundred of a walk's folders), as it closes one it
//   opened ahead and could not keep. A descriptor that the walk lets go of last is
//   closed by a helper too, with its next batch (CloseFolderDescriptor); nothing
//   refers to it meanwhile.
// - Atomic, and why: a slot's two states (pending, claimed, done) are claimed by
//   compare-and-swap, so that exactly one of the walk and the helpers makes the calls,
//   and released when done, so that what the helper wrote is seen by the walk; the walk
//   first looks at a slot with an acquiring load, and one it finds done it reads without
//   a claim (a slot done stays done, and the load sees what the helper wrote); the
//   walk's waiting word and the states are sequentially consistent, so that either the
//   walk sees the slot done or the helper sees the walk waiting and wakes it (futex). A
//   helper that may not open a sub-folder for the bounds gives its claim back (pending
//   again, with the same wake-up), and a walk that waits for it then claims it. The
//   memory and folder counts, the flags that stop opening or fetching ahead, a
//   read-ahead's abandonment and depth are relaxed: they bound or cut short work, and a
//   late look costs only a call the walk then makes itself. The kernel's missing calls
//   are learnt once (entry_calls.cpp, xattr_target.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "entry_facts.h"
#include "folder_anchors.h"
#include "helper_pool.h"

// The room for a symbolic link's text in what a helper fetches: nearly every link's
// text fits; a longer one the walk reads itself.
constexpr size_t kFetchedLinkRoom = 64;

// What the calls after an entry's statx answered: a helper fetches it, the read-ahead
// keeps it, the listing hands it on with its entry (ListedEntry). A fact added here
// travels that whole way; only its fetching (FetchMoreFacts) and its use are written
// apart.
struct MoreFacts {
  int listError = -1;    // 0: listSize holds the answer of the size query of its names;
  ssize_t listSize = 0;  // else it was not asked and the walk asks itself
  // Of a symbolic link on a volume without NTFS metadata: what its target is, and its
  // text when it fit the room (linkTextLength -1: not read, the walk reads it itself).
  LinkTarget linkTarget = LinkTarget::NotLookedAt;
  int linkTextLength = -1;
  char linkText[kFetchedLinkRoom];
};

// What a helper learnt of one entry.
struct FetchedFacts {
  int statError = 0;  // 0, or the errno of the statx
  struct statx info;  // the statx (StatEntry), when statError is 0
  MoreFacts more;
};

class ListingReadAhead;
class NextRecordsAhead;

// A sub-folder opened and read by a helper (as the walk opens one: no link followed,
// no mount crossed), with the read-ahead of its first records.
struct PrefetchedListing {
  PrefetchedListing() = default;
  ~PrefetchedListing();
  PrefetchedListing(const PrefetchedListing&) = delete;
  PrefetchedListing& operator=(const PrefetchedListing&) = delete;

  bool counted = false;  // among the sub-folders held open ahead
  std::shared_ptr<FolderAnchor> folder;
  std::unique_ptr<char[]> buffer;  // what getdents64 answered first (size bytes)
  uint32_t size = 0;
  uint32_t capacity = 0;  // of buffer
  bool atEnd = false;     // the folder has no records beyond these
  bool sameMount = false;  // opened without crossing a mount (OpenSubFolder)
  int readError = 0;      // errno of the first read; 0 with size 0: the folder lists nothing
  std::shared_ptr<ListingReadAhead> readAhead;
  // The read of the records after buffer's, begun where they did not reach the end
  // (taken over by the walk as its listing's, as ReadNextRecordsAhead's).
  std::shared_ptr<NextRecordsAhead> next;
};

// Hands the records of one listing buffer (bytes as getdents64 wrote them) to the
// helpers; skip: the place of a record whose statx is made already (UINT32_MAX: none);
// mount: the listed folder's, on which alone sub-folders are opened ahead. The
// read-ahead lives until EndReadAhead, or until newer ones need its room; empty
// without helpers.
std::weak_ptr<ListingReadAhead> StartReadAhead(const std::shared_ptr<FolderAnchor>& folder, const char* buffer,
                                               uint32_t size, uint32_t skip, const MountKey& mount);
// The read-ahead of a prefetched sub-folder, taken over by the walk as its listing's
// (its sub-folders are then opened ahead too).
std::weak_ptr<ListingReadAhead> AdoptReadAhead(std::shared_ptr<ListingReadAhead> ahead);

// The records that follow a listing buffer's, read from the folder's descriptor by a
// helper while the walk takes that buffer's entries, with their read-ahead.
struct NextRecords {
  std::unique_ptr<char[]> buffer;
  uint32_t size = 0;  // 0: the listing is at its end
  uint32_t capacity = 0;
  int readError = 0;  // errno of the read, which the walk reports as its own
  std::shared_ptr<ListingReadAhead> readAhead;
  // The read of the records after these, begun by the helper that read these (null:
  // the walk asks for it).
  std::shared_ptr<NextRecordsAhead> following;
};

// Has a helper read the next records of the folder while the walk takes those of a
// buffer of size bytes: where they likely follow (a nearly full buffer) and the budget
// has room; null when the walk is to read them itself. Until the walk has taken them
// (TakeNextRecords) or let this go (LetGoOfNextRecords), it reads nothing more from the
// descriptor itself. The helper that has read them reads on, up to two buffers beyond
// the one the walk takes, so that a large folder's reads follow each other.
std::shared_ptr<NextRecordsAhead> ReadNextRecordsAhead(const std::shared_ptr<FolderAnchor>& folder, uint32_t size,
                                                       const MountKey& mount);
// The next records, when a helper has read them: true with *next filled (waiting for a
// read that has begun), *ahead then the read of the records after them where one has
// begun; false when the walk is to read them itself, *ahead then let go.
bool TakeNextRecords(std::shared_ptr<NextRecordsAhead>* ahead, NextRecords* next);
// The walk takes the records no more (its listing is closed or parked): no further
// read of the folder is begun for it.
void LetGoOfNextRecords(std::shared_ptr<NextRecordsAhead>* ahead);

// The facts of the record at this place of the buffer: true with facts filled when a
// helper made them (waiting for one that has begun), false when the walk is to make
// them itself (no helper had begun, the place holds no record fetched for, or the
// read-ahead was given up). Places are taken in increasing order (one may be asked
// again, when the listing's first entry was taken as it opened).
bool TakeFetchedFacts(const std::weak_ptr<ListingReadAhead>& ahead, uint32_t position, FetchedFacts* facts);

// The sub-folder at this place (taken with TakeFetchedFacts before), when a helper has
// opened it; null when the walk is to open it itself.
std::unique_ptr<PrefetchedListing> TakePrefetchedListing(const std::weak_ptr<ListingReadAhead>& ahead,
                                                         uint32_t position);

// The walk takes nothing more from it (its buffer is read, or its listing closed).
void EndReadAhead(std::weak_ptr<ListingReadAhead>* ahead);

// What the walk will visit, told before it starts: whether it lists sub-folders (else
// none is opened ahead), and whether it lists each folder to its end (else nothing is
// fetched ahead at all, as the walk may stop at any entry: a call it would never have
// made may hang on a failing file system, and a thread that waits there keeps the
// process from ending).
void PlanReadAhead(bool foldersAhead, bool factsAhead);

// Closes the descriptor of a folder that nothing holds any more. Where helpers run and
// the process is far from its limit of open descriptors, a helper closes it at the
// start of its next batch, a few at a time, so that the walk does not pay for the
// close; else, and on a helper's thread, it is closed at once.
void CloseFolderDescriptor(int fd);
// Closes the descriptors handed over and not closed yet (true when there was one): the
// walk calls it when it has no listing open any more, so that none outlives the walk,
// and before an open that met the limit of descriptors is made again.
bool CloseHandedOverDescriptors();

// Descriptor numbers from which on a helper holds no folder open: half of what the
// process may open is left to the walk, which holds one per level it is down and
// opens files besides. Descriptors are numbered from the lowest free one up, so a
// number at or beyond it means that many are open.
int DescriptorCeiling();

// Called by the walk when an open of its own met the limit of open descriptors: every
// folder held open ahead is closed and none is opened ahead any more. True when this
// may have freed descriptors (the walk then tries once more).
bool GiveBackHeldFolders();

// An openat of the walk's own (never a helper's): where it meets the limit of open
// descriptors, the folders held open ahead are given back and it is made once more, so
// that what helpers hold never costs the walk an entry. A descriptor, or -1 with errno.
int OpenAtMakingRoom(int folderFd, const char* name, int flags);
// The same for the opening of a listed sub-folder (OpenSubFolder, entry_calls.h).
int OpenSubFolderMakingRoom(int folderFd, const char* name, bool* sameMount);

// A helper's work on one batch (helper_pool.h); more receives the batches it gives
// rise to. False when the batch's read-ahead was gone (nothing was done).
bool WorkOnBatch(const Batch& batch, std::vector<Batch>* more);
