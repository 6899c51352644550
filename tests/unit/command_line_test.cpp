/*
 * Runs ParseCommandLine on many argument lists and compares what it leaves behind: its return
 * value, the options in the calculator, the globals appFlags and exportPath, the list of roots and
 * the printed text. Parse is the common way in: it builds an argv, starts from a fresh calculator
 * and cleared globals, and hands back a snapshot. A return of 0 means accepted, 1 a syntax error
 * told on standard output, 2 a folder refused on standard error. Two tests change the process's
 * working directory and put it back before they assert.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "size/folder_size_calculator.h"
#include "test_support.h"
#include "walk/options.h"

namespace {

using test_support::TempTree;

// A copy of what one call left behind, needed because the calculator dies with Parse and the next
// call clears the globals.
struct ParseOutcome {
  int result;
  DWORD flags;
  LONG depth;
  DWORD app;
  std::vector<std::wstring> roots;
  std::string out;
  std::string err;
  std::wstring exportPath;
};

// Takes the arguments by value, since argv points into these strings and they must stay alive and
// in place during the call. The program name goes in front as argv[0], so tests list just what a
// user types. An empty argument still works: its first character is the terminator.
ParseOutcome Parse(std::vector<std::wstring> arguments) {
  arguments.insert(arguments.begin(), L"dirometer");
  std::vector<wchar_t*> argv;
  for (std::wstring& argument : arguments) argv.push_back(&argument[0]);
  FolderSizeCalculator calculator;
  // Both are globals shared by the cases; cleared here, they show the effect of this call alone.
  appFlags = 0;
  exportPath.clear();
  // Each capture must be ended before the next begins, because gtest allows one per stream at a
  // time. Nothing between start and end may therefore leave the function early.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ParseOutcome outcome;
  outcome.result = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &calculator);
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.flags = calculator.flags;
  outcome.depth = calculator.subtotalDepth;
  outcome.app = appFlags;
  outcome.roots = calculator.roots;
  outcome.exportPath = exportPath;
  return outcome;
}

// The current directory in the platform's own spelling. Expected roots are built from this text,
// not from the temporary tree's path, which may spell the same folder differently.
std::wstring CurrentDirectory() {
  wchar_t buffer[4096];
  GetCurrentDirectoryW(4095, buffer);
  return buffer;
}

// One row of the option table: the arguments without the program name, then the expected return
// value, calculator flags, subtotal depth and appFlags.
struct OptionCase {
  std::vector<std::wstring> arguments;
  int result;
  DWORD flags;
  LONG depth;
  DWORD app;
};

// Options start with - or / and their letters match in either case; the long words need two
// dashes. Order matters: -q clears error reporting and the abort flag, -x sets both, so "-q -x"
// ends with both and "-x -q" with neither. The number after -s: is read as far as its digits go,
// so 2x gives 2 and abc gives 0, and it is clamped to the int range. A bad option stops the parse:
// after -bogus, -n still counts but -w and -a do not.
TEST(ParseCommandLineTest, OptionTable) {
  // The flags a fresh calculator starts with, so a row shows what its options add or take away.
  const DWORD R = OPT_REPORT_ERRORS;
  const OptionCase cases[] = {
      {{}, 0, R, 0, 0},
      {{L"-a", L"-c"}, 0, R | OPT_LOG_STREAMS | OPT_LOG_COMPRESSED, 0, 0},
      {{L"-N"}, 0, R | OPT_NO_RECURSION, 0, 0},
      {{L"/n"}, 0, R | OPT_NO_RECURSION, 0, 0},
      {{L"-q"}, 0, 0, 0, 0},
      {{L"-q", L"-x"}, 0, R | OPT_ABORT_ON_ERROR, 0, 0},
      {{L"-x", L"-q"}, 0, 0, 0, 0},
      {{L"-x", L"-x"}, 0, R | OPT_ABORT_ON_ERROR, 0, 0},
      {{L"-j", L"-p"}, 0, R | OPT_LOG_REPARSE | OPT_LOG_SPARSE, 0, 0},
      {{L"-l"}, 0, R | OPT_LOG_HARDLINKS, 0, 0},
      {{L"-LA"}, 0, R | OPT_LOG_ALL_HARDLINKS, 0, 0},
      {{L"-s:3"}, 0, R, 3, 0},
      {{L"/S:3"}, 0, R, 3, 0},
      {{L"-s:"}, 0, R, 0, 0},
      {{L"-s:abc"}, 0, R, 0, 0},
      {{L"-s:2x"}, 0, R, 2, 0},
      {{L"-s:-1"}, 0, R, -1, 0},
      {{L"-s: 5"}, 0, R, 5, 0},
      {{L"-s:+7"}, 0, R, 7, 0},
      {{L"-s:99999999999"}, 0, R, INT_MAX, 0},
      {{L"-s:-99999999999"}, 0, R, INT_MIN, 0},
      {{L"-s:1", L"-s:4"}, 0, R, 4, 0},
      {{L"-w"}, 0, R, 0, APP_WAIT_FOR_KEY},
      {{L"-?"}, 0, R, 0, APP_SHOW_USAGE},
      {{L"-H"}, 0, R, 0, APP_SHOW_USAGE},
      {{L"/h"}, 0, R, 0, APP_SHOW_USAGE},
      {{L"/?"}, 0, R, 0, APP_SHOW_USAGE},
      {{L"--help"}, 0, R, 0, APP_SHOW_USAGE},
      {{L"--Version"}, 0, R, 0, APP_SHOW_VERSION},
      {{L"--version", L"-h"}, 0, R, 0, APP_SHOW_VERSION | APP_SHOW_USAGE},
      {{L"--helpx"}, 1, R, 0, 0},
      {{L"-nq"}, 1, R, 0, 0},
      {{L"-lax"}, 1, R, 0, 0},
      {{L"-s3"}, 1, R, 0, 0},
      {{L"--n"}, 1, R, 0, 0},
      {{L"-"}, 1, R, 0, 0},
      {{L"-n", L"-bogus", L"-w", L"-a"}, 1, R | OPT_NO_RECURSION, 0, 0},
  };
  for (const OptionCase& c : cases) {
    std::wstring shown;
    for (const std::wstring& a : c.arguments) shown += a + L" ";
    // Names the failing row in the test output. Copying character by character is enough because
    // the table holds ASCII only.
    SCOPED_TRACE(std::string(shown.begin(), shown.end()));
    ParseOutcome outcome = Parse(c.arguments);
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(c.flags, outcome.flags);
    EXPECT_EQ(c.depth, outcome.depth);
    EXPECT_EQ(c.app, outcome.app);
    if (c.result == 1) {
      EXPECT_EQ("Syntaxfehler\n", outcome.out);
    } else {
      EXPECT_EQ("", outcome.out);
      // Only options: the current directory is the one root.
      ASSERT_EQ(1u, outcome.roots.size());
      EXPECT_EQ(CurrentDirectory(), outcome.roots[0]);
    }
    EXPECT_EQ("", outcome.err);
  }
}

// The option letter matches in either case, but the path keeps its case and its slashes. The last
// -o: wins, and one without a path is a syntax error that leaves the export path empty.
TEST(ParseCommandLineTest, ExportFileIsTakenAsTyped) {
  struct ExportCase {
    std::vector<std::wstring> arguments;
    int result;
    const wchar_t* path;
  };
  const ExportCase cases[] = {
      {{L"-o:Walk/Export.JSON"}, 0, L"Walk/Export.JSON"},
      {{L"-O:x.json", L"-a"}, 0, L"x.json"},
      {{L"-o:a.json", L"-o:B.json"}, 0, L"B.json"},
      {{L"-o:"}, 1, L""},
      {{L"-a"}, 0, L""},
  };
  for (const ExportCase& c : cases) {
    ParseOutcome outcome = Parse(c.arguments);
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(std::wstring(c.path), outcome.exportPath);
  }
}

TEST(ParseCommandLineTest, FoldersAreQualifiedAndAppendedInOrder) {
  TempTree tree;
  tree.Folder("a");
  tree.Folder("b");
  std::wstring a = tree.Wide("a");
  std::wstring withSeparator = tree.Wide("b") + std::wstring(1, kPathSeparator);
  std::wstring dotted = tree.Wide("a") + std::wstring(1, kPathSeparator) + L".." + std::wstring(1, kPathSeparator) +
                        L"b";
  // Options may stand between folders. The trailing separator of the second folder is dropped,
  // "a/../b" is resolved to b, and repeated folders stay in the list, which gives a, b, a, b.
  ParseOutcome outcome = Parse({a, L"-n", withSeparator, a, dotted});
  EXPECT_EQ(0, outcome.result);
  std::vector<std::wstring> expected = {a, tree.Wide("b"), a, tree.Wide("b")};
  EXPECT_EQ(expected, outcome.roots);
  EXPECT_EQ(OPT_REPORT_ERRORS | OPT_NO_RECURSION, outcome.flags);
}

TEST(ParseCommandLineTest, RelativeFolderBecomesFullPath) {
  TempTree tree;
  tree.Folder("rel/inner");
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(tree.root());
  ParseOutcome outcome = Parse({L"rel" + std::wstring(1, kPathSeparator) + L"inner"});
  std::wstring current = CurrentDirectory();
  // Goes back before the first ASSERT, which would leave the test at once and keep the process
  // inside the temporary tree for later tests.
  std::filesystem::current_path(saved);
  ASSERT_EQ(0, outcome.result);
  ASSERT_EQ(1u, outcome.roots.size());
  EXPECT_EQ(current + std::wstring(1, kPathSeparator) + L"rel" + std::wstring(1, kPathSeparator) + L"inner",
            outcome.roots[0]);
}

TEST(ParseCommandLineTest, InvalidFolderStopsWithItsNameAsTyped) {
  TempTree tree;
  tree.Folder("good");
  tree.File("file.txt", 3);
  std::wstring missing = tree.Wide("missing");
  struct InvalidCase {
    std::vector<std::wstring> arguments;
    std::wstring named;
  };
  const InvalidCase cases[] = {
      {{tree.Wide("good"), missing, L"-w"}, missing},
      {{tree.Wide("file.txt")}, tree.Wide("file.txt")},
      {{L""}, L""},
      {{L"-?", missing}, missing},
  };
  // A missing folder, a plain file and an empty argument are refused alike. The return value is 2
  // even when -? came first.
  for (const InvalidCase& c : cases) {
    ParseOutcome outcome = Parse(c.arguments);
    EXPECT_EQ(2, outcome.result);
    EXPECT_EQ("", outcome.out);
    std::wstring line = L"*** Fehler: " + c.named + L" ist kein gültiges Verzeichnis.\n";
    // The message reaches standard error as OEM bytes, so the expected line is converted the same
    // way before comparing; the ü would differ otherwise.
    EXPECT_EQ(test_support::OemText(line), outcome.err);
    // A -w after the error is never seen.
    EXPECT_EQ(0u, outcome.app & APP_WAIT_FOR_KEY);
  }
  // An argument longer than any Windows path is refused too, and its line is whole.
  ParseOutcome tooLong = Parse({std::wstring(40000, L'x')});
  EXPECT_EQ(2, tooLong.result);
  EXPECT_EQ("*** Fehler: " + std::string(40000, 'x') + " ist kein g" + test_support::OemText(L"ü") +
                "ltiges Verzeichnis.\n",
            tooLong.err);
}

// A relative folder is the current directory's: "." is not the program's folder, and a bare
// name is not looked for along the program's, the system's or the search path's folders.
TEST(ParseCommandLineTest, RelativeFoldersAreTakenAgainstTheCurrentDirectoryOnly) {
  TempTree tree;
  tree.Folder("work/sub");
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(tree.root() / "work");
  std::wstring current = CurrentDirectory();
  const std::wstring separator(1, kPathSeparator);
  // With work as the current directory, the four arguments mean work itself, its parent, work/sub
  // and, after resolving the "..", work again.
  ParseOutcome outcome = Parse({L".", L"..", L"sub", L"." + separator + L"sub" + separator + L".."});
  // Folders that exist beside the program or in the system's folders, never in this one.
  std::vector<ParseOutcome> elsewhere;
  // Parsed while work is still the current directory; the results are checked after the way back.
  for (const wchar_t* name : {L"Fonts", L"system32", L"bin", L"usr", L"tests"}) elsewhere.push_back(Parse({name}));
  std::filesystem::current_path(saved);
  ASSERT_EQ(0, outcome.result);
  std::vector<std::wstring> expected = {current, current.substr(0, current.rfind(kPathSeparator)),
                                        current + separator + L"sub", current};
  EXPECT_EQ(expected, outcome.roots);
  for (const ParseOutcome& other : elsewhere) {
    EXPECT_EQ(2, other.result);
  }
}

}  // namespace
