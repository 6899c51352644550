// The export of a walk (-o:<Datei>): the JSON export format (version 1) that the viewers
// named in the manual open, written while the walk goes, so that it costs no memory per entry.
//
//   [1,1,{"progname":"dirometer","progver":...,"timestamp":...},
//    [{"name":"<root>","asize":0,"dsize":0},          a folder: its own object, then its entries
//     {"name":"a.txt","asize":1020,"dsize":8192,"streams":[{"name":"info","asize":20,"dsize":4096}]},
//     [{"name":"Sub","asize":0,"dsize":0}]]]
//
// asize is the logical size, dsize the size on disk as the program counts it (compressed and
// sparse data at their allocation, in whole clusters), both with the entry's named streams,
// which are listed under "streams". A multiply-linked file carries dev, ino, nlink and hlnkc
// on every name, so that a viewer counts it once; a link (junction, symbolic link, mounted
// volume) is "notreg", any reparse point carries its "reparse_tag"; "read_error" marks an
// entry that could not be counted, or a folder that could not be listed. Several roots hang
// below one folder named after all of them.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "size/walk_observer.h"
#include "win32.h"

class WalkExport : public WalkObserver {
 public:
  WalkExport() = default;
  ~WalkExport();
  WalkExport(const WalkExport&) = delete;
  WalkExport& operator=(const WalkExport&) = delete;

  // Creates the file and writes its head; false, with the system's last error, when it cannot
  // be created.
  bool Open(const wchar_t* path, const std::vector<std::wstring>& roots);
  // Writes the end and closes the file. False, after "*** <Datei>: <message>" on standard
  // error, when any of it could not be written. True when nothing was opened.
  bool Close();

  void OnFolderEntered(const CountedEntry& folder) override;
  void OnCounted(const CountedEntry& entry) override;
  void OnFolderLeft() override;
  void OnListingFailed() override;

 private:
  void Write(const std::string& text);
  // The folder's own object, once its first entry comes or it is left.
  void WritePendingFolder();
  // The object of an entry without its closing brace, its streams' sizes added.
  std::string ObjectOf(const CountedEntry& entry, ULONGLONG logicalSize, ULONGLONG diskSize);
  void TakeStreams(std::string* object);

  FILE* file_ = nullptr;
  std::wstring path_;
  DWORD writeError_ = 0;
  bool severalRoots_ = false;
  int openFolders_ = 0;
  // The innermost folder's object while none of its entries is written yet.
  bool folderPending_ = false;
  std::string pendingFolder_;
  bool pendingReadError_ = false;
  // A root that could not be looked up, before it is entered.
  bool failureBeforeFolder_ = false;
  // The streams counted for the entry that comes next.
  std::string streams_;
  ULONGLONG streamsLogical_ = 0;
  ULONGLONG streamsOnDisk_ = 0;
  // The sizes written for the first name of each multiply-linked file, by volume and index.
  std::map<std::pair<DWORD, ULONGLONG>, std::pair<ULONGLONG, ULONGLONG>> linkedSizes_;
};
