// The abstract depth-first walker: roots, folder listing, hooks and the stop rule.
#pragma once

#include <string>
#include <vector>

#include "win32.h"

class FolderTraverser {
 public:
  FolderTraverser();

  // Appends a copy of path to roots; checks nothing.
  void AddRoot(const wchar_t* path);

  // 1 when every root was walked, 0 when the walk stopped under OPT_ABORT_ON_ERROR.
  virtual int Run();
  // Walks the tree below the folder, depth first; the levels below it are walked by
  // this call itself, with an explicit stack, so that the depth of a tree is bounded
  // by the path capacity and not by the thread's stack.
  // 1 when the folder's listing ran to its end, 0 when it failed or the walk stopped.
  virtual int TraverseFolder(const wchar_t* folderPath);
  virtual int OnFile(const wchar_t* path, const WIN32_FIND_DATAW* findData) = 0;
  // 0: failed; 1: walk into the folder; anything else: handled, neither walked nor left.
  virtual int OnEnterFolder(const wchar_t* path, const WIN32_FIND_DATAW* findData) = 0;
  virtual int OnLeaveFolder(const wchar_t* path, const WIN32_FIND_DATAW* findData) = 0;

  DWORD flags;
  std::vector<std::wstring> roots;

 protected:
  // Never destroyed through a pointer to the base.
  ~FolderTraverser() = default;
  // Called for every failure of the walk's own (a root not found, a folder not listed or not
  // to its end, an entry's path too long), reported or not.
  virtual void OnWalkFailure() const {}

 private:
  void Report(const wchar_t* path, DWORD code) const;
  bool StopsOnError() const;
};
