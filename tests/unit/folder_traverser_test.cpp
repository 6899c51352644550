/*
 * Walks real folders in a temporary tree with a traverser that records its hook calls, then checks
 * which entries were seen, in what order, and what was reported. A walk is set up with flags and
 * AddRoot and started by Run, which enters a folder, lists it and leaves it again. Chosen hook
 * results and folders deleted in mid-walk provoke the failures. Run gives 1 when the walk went
 * through, even past faults, and 0 when OPT_ABORT_ON_ERROR stopped it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "walk/folder_traverser.h"
#include "walk/options.h"

namespace {

using test_support::TempTree;

// One hook call. Path and name are copies, so an event stays readable after the walk has moved on.
struct Event {
  char kind;  // 'E' enter, 'L' leave, 'F' file
  std::wstring path;
  DWORD attributes;
  std::wstring name;
  bool operator==(const Event& other) const { return kind == other.kind && path == other.path; }
};

// Records every hook call; the result of a hook can be chosen per path.
class RecordingTraverser : public FolderTraverser {
 public:
  // The call is recorded before its result is looked up, so a hook made to fail still shows up in
  // the events. Without a chosen result it returns 1, which lets the walk go on.
  int OnFile(const wchar_t* path, const WIN32_FIND_DATAW* findData) override {
    events.push_back({'F', path, findData->dwFileAttributes, findData->cFileName});
    return Result('F', path, 1);
  }
  int OnEnterFolder(const wchar_t* path, const WIN32_FIND_DATAW* findData) override {
    events.push_back({'E', path, findData->dwFileAttributes, findData->cFileName});
    // Runs after the enter is recorded but before the traverser gets its answer, and so before the
    // folder is listed. Tests use this moment to delete the folder.
    if (onEnter) onEnter(path);
    return Result('E', path, 1);
  }
  int OnLeaveFolder(const wchar_t* path, const WIN32_FIND_DATAW* findData) override {
    events.push_back({'L', path, findData->dwFileAttributes, findData->cFileName});
    return Result('L', path, 1);
  }

  // The key is the kind letter followed by the path, so entering and leaving the same folder can
  // be given different results.
  int Result(char kind, const std::wstring& path, int fallback) const {
    auto found = results.find(std::wstring(1, static_cast<wchar_t>(kind)) + path);
    return found == results.end() ? fallback : found->second;
  }
  void SetResult(char kind, const std::wstring& path, int result) {
    results[std::wstring(1, static_cast<wchar_t>(kind)) + path] = result;
  }
  // Sorted, because the order in which a file system lists its entries is not fixed; tests that
  // care about order read the events themselves.
  std::vector<std::wstring> Paths(char kind) const {
    std::vector<std::wstring> paths;
    for (const Event& e : events)
      if (e.kind == kind) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // Gives the first match, or events.size() if there is none. Callers that go on from the index
  // must check it against the size first.
  size_t IndexOf(char kind, const std::wstring& path) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].kind == kind && events[i].path == path) return i;
    return events.size();
  }

  std::vector<Event> events;
  std::map<std::wstring, int> results;
  std::function<void(const std::wstring&)> onEnter;
};

// Enter and leave pair up, and every event between them lies inside the folder.
void ExpectProperNesting(const std::vector<Event>& events) {
  std::vector<std::wstring> open;
  for (const Event& e : events) {
    // Tested before the stack changes: an entered folder is compared with its parent, a left
    // folder with itself.
    if (!open.empty()) {
      EXPECT_EQ(0u, e.path.find(open.back())) << "outside its folder";
    }
    if (e.kind == 'E') open.push_back(e.path);
    if (e.kind == 'L') {
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(open.back(), e.path);
      open.pop_back();
    }
  }
}

// Brings an expected list into the order that Paths returns.
std::vector<std::wstring> Sorted(std::vector<std::wstring> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

class FolderTraverserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.File("a.txt", 10);
    tree.File("Sub/b.txt", 20);
    tree.File(".x/c", 1);
    tree.Folder("Sub/Deep/Deeper");
    tree.File("Sub/Deep/Deeper/d", 1);
  }
  // Adds the tree after any roots the test has already added, then runs with standard error
  // captured. The flags must be set before Run, and the reported text is kept in errors.
  int Walk(DWORD flags) {
    walker.flags = flags;
    walker.AddRoot(tree.Wide().c_str());
    testing::internal::CaptureStderr();
    int result = walker.Run();
    errors = testing::internal::GetCapturedStderr();
    return result;
  }
  TempTree tree;
  RecordingTraverser walker;
  std::string errors;
};

TEST_F(FolderTraverserTest, VisitsEveryEntryDepthFirstWithoutDotEntries) {
  EXPECT_EQ(1, Walk(OPT_REPORT_ERRORS));
  EXPECT_EQ("", errors);
  ExpectProperNesting(walker.events);
  EXPECT_EQ(Sorted({tree.Wide("a.txt"), tree.Wide("Sub/b.txt"), tree.Wide(".x/c"), tree.Wide("Sub/Deep/Deeper/d")}),
            walker.Paths('F'));
  std::vector<std::wstring> folders =
      Sorted({tree.Wide(), tree.Wide(".x"), tree.Wide("Sub"), tree.Wide("Sub/Deep"), tree.Wide("Sub/Deep/Deeper")});
  EXPECT_EQ(folders, walker.Paths('E'));
  EXPECT_EQ(folders, walker.Paths('L'));
  // The root comes first and is left last; hooks get their own entry's name.
  EXPECT_EQ(tree.Wide(), walker.events.front().path);
  EXPECT_EQ(tree.Wide(), walker.events.back().path);
  for (const Event& e : walker.events) {
    EXPECT_NE(L".", e.name);
    EXPECT_NE(L"..", e.name);
    // The root is left out here; another test checks the name in its record.
    if (e.path != tree.Wide()) {
      EXPECT_EQ(std::filesystem::path(e.path).filename().wstring(), e.name);
    }
  }
}

// The direct subfolders still get their enter and leave, but Sub/b.txt and .x/c are not seen
// because those folders are not listed.
TEST_F(FolderTraverserTest, NoRecursionEntersAndLeavesButDoesNotListSubFolders) {
  EXPECT_EQ(1, Walk(OPT_REPORT_ERRORS | OPT_NO_RECURSION));
  EXPECT_EQ(std::vector<std::wstring>{tree.Wide("a.txt")}, walker.Paths('F'));
  EXPECT_EQ(Sorted({tree.Wide(), tree.Wide(".x"), tree.Wide("Sub")}), walker.Paths('E'));
  EXPECT_EQ(walker.Paths('E'), walker.Paths('L'));
}

TEST_F(FolderTraverserTest, EnterResultsDecideDescentAndLeave) {
  walker.SetResult('E', tree.Wide("Sub"), 2);
  walker.SetResult('E', tree.Wide(".x"), 0);
  EXPECT_EQ(1, Walk(OPT_REPORT_ERRORS));
  // 2 and 0 both mean: no listing and no leave; without -x the walk goes on.
  EXPECT_EQ(std::vector<std::wstring>{tree.Wide("a.txt")}, walker.Paths('F'));
  EXPECT_EQ(std::vector<std::wstring>{tree.Wide()}, walker.Paths('L'));
  // The root, Sub and .x were entered; Sub/Deep was not reached, since Sub was never listed.
  EXPECT_EQ(3u, walker.Paths('E').size());
}

// Without the abort flag a 0 from the file hook changes nothing: Run still gives 1 and the four
// files are seen.
TEST_F(FolderTraverserTest, FailingFileHookStopsOnlyUnderAbort) {
  walker.SetResult('F', tree.Wide("Sub/Deep/Deeper/d"), 0);
  EXPECT_EQ(1, Walk(OPT_REPORT_ERRORS));
  EXPECT_EQ(4u, walker.Paths('F').size());
}

TEST_F(FolderTraverserTest, AbortAtThreeLevelsLeavesEveryOpenFolder) {
  const std::wstring failing = tree.Wide("Sub/Deep/Deeper/d");
  walker.SetResult('F', failing, 0);
  EXPECT_EQ(0, Walk(OPT_REPORT_ERRORS | OPT_ABORT_ON_ERROR));
  size_t at = walker.IndexOf('F', failing);
  // If the event were missing, at + 1 would lie past the end and the copy below would be invalid.
  ASSERT_LT(at, walker.events.size());
  // After the failure only the leaves of the open folders follow, innermost first.
  std::vector<Event> rest(walker.events.begin() + static_cast<long>(at) + 1, walker.events.end());
  std::vector<std::wstring> expected = {tree.Wide("Sub/Deep/Deeper"), tree.Wide("Sub/Deep"), tree.Wide("Sub"),
                                        tree.Wide()};
  ASSERT_EQ(expected.size(), rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ('L', rest[i].kind);
    EXPECT_EQ(expected[i], rest[i].path);
  }
  ExpectProperNesting(walker.events);
}

// The folder goes away between its enter hook and its listing. That costs one error line; the
// folder is still left and the walk ends with 1.
TEST_F(FolderTraverserTest, FolderThatVanishesBeforeListingIsReported) {
  const std::wstring doomed = tree.Wide("Sub/Deep/Deeper");
  walker.onEnter = [&](const std::wstring& path) {
    if (path == doomed) std::filesystem::remove_all(path);
  };
  EXPECT_EQ(1, Walk(OPT_REPORT_ERRORS));
  EXPECT_NE(std::string::npos, errors.find("*** ")) << errors;
  EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n')) << errors;
  EXPECT_LT(walker.IndexOf('L', doomed), walker.events.size());

  // Under -x the same fault stops the walk and every open folder is still left.
  RecordingTraverser aborting;
  aborting.onEnter = [&](const std::wstring& path) {
    // The first walk removed only Deeper, so Sub/Deep still exists here and can vanish in its
    // turn.
    if (path == tree.Wide("Sub/Deep")) std::filesystem::remove_all(path);
  };
  aborting.flags = OPT_REPORT_ERRORS | OPT_ABORT_ON_ERROR;
  aborting.AddRoot(tree.Wide().c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, aborting.Run());
  testing::internal::GetCapturedStderr();
  size_t at = aborting.IndexOf('E', tree.Wide("Sub/Deep"));
  ASSERT_LT(at, aborting.events.size());
  std::vector<Event> rest(aborting.events.begin() + static_cast<long>(at) + 1, aborting.events.end());
  // The folder that could not be listed, then Sub, then the root: three leaves and no further
  // enter or file.
  ASSERT_EQ(3u, rest.size());
  EXPECT_EQ(tree.Wide("Sub/Deep"), rest[0].path);
  EXPECT_EQ(tree.Wide("Sub"), rest[1].path);
  EXPECT_EQ(tree.Wide(), rest[2].path);
}

// The missing folder is the first root and the tree the second. Without OPT_REPORT_ERRORS the
// failure prints nothing and does not lower the result.
TEST_F(FolderTraverserTest, QuietWalkReportsNothing) {
  walker.AddRoot(tree.Wide("missing").c_str());
  EXPECT_EQ(1, Walk(0));
  EXPECT_EQ("", errors);
}

// Without abort, a missing root still gets its enter and leave, and the next root is walked. With
// abort, the failed lookup ends the run before any hook, so there is one error line instead of two
// and no event.
TEST(FolderTraverserRootTest, FailingRootWithAndWithoutAbort) {
  TempTree tree;
  tree.File("later/x", 1);
  const std::wstring missing = tree.Wide("missing");

  RecordingTraverser going;
  going.flags = OPT_REPORT_ERRORS;
  going.AddRoot(missing.c_str());
  going.AddRoot(tree.Wide("later").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, going.Run());
  std::string errors = testing::internal::GetCapturedStderr();
  // Reported by the lookup and again by the listing; hooks see an all-zero record.
  EXPECT_EQ(2, std::count(errors.begin(), errors.end(), '\n')) << errors;
  ASSERT_GE(going.events.size(), 2u);
  EXPECT_EQ('E', going.events[0].kind);
  EXPECT_EQ(missing, going.events[0].path);
  EXPECT_EQ(0u, going.events[0].attributes);
  EXPECT_EQ(L"", going.events[0].name);
  EXPECT_EQ('L', going.events[1].kind);
  EXPECT_EQ(std::vector<std::wstring>{tree.Wide("later/x")}, going.Paths('F'));

  RecordingTraverser stopping;
  stopping.flags = OPT_REPORT_ERRORS | OPT_ABORT_ON_ERROR;
  stopping.AddRoot(missing.c_str());
  stopping.AddRoot(tree.Wide("later").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, stopping.Run());
  errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n')) << errors;
  EXPECT_TRUE(stopping.events.empty());
}

// No roots is not an error: Run gives 1.
TEST(FolderTraverserRootTest, EmptyRootListCallsNoHook) {
  RecordingTraverser walker;
  EXPECT_EQ(1, walker.Run());
  EXPECT_TRUE(walker.events.empty());
}

TEST(FolderTraverserRootTest, RootRecordCarriesTheFolderItself) {
  TempTree tree;
  tree.Folder("r");
  RecordingTraverser walker;
  walker.AddRoot(tree.Wide("r").c_str());
  EXPECT_EQ(1, walker.Run());
  // An empty root produces just its enter and its leave.
  ASSERT_EQ(2u, walker.events.size());
  EXPECT_TRUE(walker.events[0].attributes & FILE_ATTRIBUTE_DIRECTORY);
  // The name is the last part of the path, as for an entry found by listing, not the full path
  // passed to AddRoot.
  EXPECT_EQ(L"r", walker.events[0].name);
}

}  // namespace
