// What the accounting learns of each entry, handed to whoever follows the walk besides the
// report (the export). The calculator calls it in the walk's order; with no observer set it
// calls nothing.
#pragma once

#include "win32.h"

// One file, folder or stream as it was counted. Pointers are valid during the call only.
struct CountedEntry {
  // The name in its folder (a root: its full path); a stream: its record's ":name:type".
  const wchar_t* name;
  bool isStream;
  bool isFolder;
  ULONGLONG logicalSize;
  // What it takes on disk: compressed and sparse data at their allocation, in whole clusters
  // where the volume tells its cluster size.
  ULONGLONG diskSize;
  // Its reparse tag, 0 when it is no reparse point; a link is a name surrogate, never followed.
  DWORD reparseTag;
  bool isLink;
  bool failed;
  // False for a later name of a multiply-linked file, which adds nothing more.
  bool counted;
  // Set when the next three hold the file's identity on its volume.
  bool identified;
  DWORD volumeSerialNumber;
  ULONGLONG fileIndex;
  DWORD linkCount;
};

class WalkObserver {
 public:
  // A folder entered, after its own streams (each given to OnCounted before) were counted.
  virtual void OnFolderEntered(const CountedEntry& folder) = 0;
  // A file, a stream of the file or folder that comes next, or a link folder never entered.
  virtual void OnCounted(const CountedEntry& entry) = 0;
  virtual void OnFolderLeft() = 0;
  // The walk could not list the innermost folder entered (or, before any, the root to come)
  // completely.
  virtual void OnListingFailed() = 0;

 protected:
  ~WalkObserver() = default;
};
