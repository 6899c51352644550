/*
 * Sets the counters of a FolderSizeCalculator by hand, prints its summary and compares the
 * captured output with the expected German text. Nothing is walked on disk: Summarize copies a
 * Figures row into the calculator and fills its hard link registry with made-up keys and names.
 * The expected texts are wide strings that OemText converts, since the output is in the console's
 * encoding. Together the cases fix which blocks appear, how the totals are derived and what the
 * hard link options list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "test_support.h"
#include "walk/options.h"

namespace {

using test_support::OemText;

// Uses the program's own FormatSizePair, so expectations built with it check which value is
// printed, not how it is formatted.
std::wstring Pair(ULONGLONG value) {
  SizePair pair;
  FormatSizePair(value, &pair);
  return std::wstring(pair.shortForm) + L" (" + pair.dotted + L" Bytes)";
}

// A registry record's counts; its names are n0, n1, ... as many as were seen.
struct LinkFigures {
  DWORD linkCount = 0;
  DWORD seenCount = 0;
  ULONGLONG size = 0;
};

// Filled by position in the tables, so a change in the order of the fields silently shifts the
// numbers of the rows.
struct Figures {
  LONG files, folders, reparseFiles, reparseFolders;
  ULONGLONG net;
  LONG compressedFiles;
  ULONGLONG compressedLogical, compressedDisk;
  LONG sparseFiles;
  ULONGLONG sparseLogical, sparseDisk;
  LONG streams, filesWithStreams, foldersWithStreams;
  ULONGLONG streamBytes, slack;
  LinkFigures links[2];  // those not used have seenCount 0
};

struct SummaryCase {
  const char* name;
  Figures figures;
  std::wstring expected;
};

LinkFigures Link(DWORD linkCount, DWORD seenCount, ULONGLONG size) {
  LinkFigures link;
  link.linkCount = linkCount;
  link.seenCount = seenCount;
  link.size = size;
  return link;
}

// A new calculator for each call keeps the counts and links of one case out of the next.
std::string Summarize(const Figures& f, DWORD flags = OPT_REPORT_ERRORS) {
  FolderSizeCalculator calculator;
  calculator.flags = flags;
  calculator.fileCount = f.files;
  calculator.folderCount = f.folders;
  calculator.reparseFileCount = f.reparseFiles;
  calculator.reparseFolderCount = f.reparseFolders;
  calculator.netSize = f.net;
  calculator.compressedFileCount = f.compressedFiles;
  calculator.compressedLogicalSize = f.compressedLogical;
  calculator.compressedDiskSize = f.compressedDisk;
  calculator.sparseFileCount = f.sparseFiles;
  calculator.sparseLogicalSize = f.sparseLogical;
  calculator.sparseDiskSize = f.sparseDisk;
  calculator.streamCount = f.streams;
  calculator.filesWithStreams = f.filesWithStreams;
  calculator.foldersWithStreams = f.foldersWithStreams;
  calculator.streamSize = f.streamBytes;
  calculator.sizeWithSlack = f.slack;
  BYTE key = 0;
  for (const LinkFigures& link : f.links) {
    if (link.seenCount == 0) continue;
    HardLinkKey id{};
    // The first byte alone tells the keys apart; with equal keys the links would not be separate
    // files to the registry.
    id.bytes[0] = ++key;
    HardLinkRecord& record = calculator.hardLinks.Add(id);
    record.linkCount = link.linkCount;
    record.seenCount = link.seenCount;
    record.size = link.size;
    for (DWORD i = 0; i < link.seenCount; ++i) calculator.hardLinks.NamesOf(id).Add((L"n" + std::to_wstring(i)).c_str());
  }
  // Capture must start before the summary is printed, and fetching the text also ends it, so that
  // the next call can start its own.
  testing::internal::CaptureStdout();
  calculator.PrintSummary();
  return testing::internal::GetCapturedStdout();
}

TEST(SummaryReportTest, BlocksAndArithmetic) {
  const ULONGLONG kMax = ~0ULL;
  // In the worked example the second name of the first link adds 5000, so gross is 20000 + 5000 =
  // 25000. The net total swaps the compressed files' logical size for that on disk and adds the
  // streams: 20000 - 8000 + 3000 + 300 = 15300. Its count is 6 files - 1 reparse file - 1 repeated
  // link + 2 streams = 6. The rate is (8000 - 3000) / 8000 = 62.5%. Blocks without anything to
  // count are left out, as is the slack line at 0.
  const SummaryCase cases[] = {
      {"worked example",
       {6, 3, 1, 1, 20000, 1, 8000, 3000, 0, 0, 0, 2, 1, 1, 300, 28672, {Link(3, 2, 5000), Link(2, 1, 700)}},
       L" \nBrutto:\n\t6 Dateien, 3 Ordner\n\t" + Pair(25000) + L"\n" +
           L"Symlinks/Junctions:\n\t1 Dateien, 1 Ordner\n" + L"Hardlinks:\n\t1 Dateien\n\t" + Pair(5000) + L"\n" +
           L"Komprimiert:\n\t1 Dateien\n\tUnkomprimiert: " + Pair(8000) + L"\n\tKomprimiert: " + Pair(3000) +
           L"\n\tDurchschnittliche Kompressionsrate: 62.5%\n" +
           L"Alternate Data Streams:\n\t2 Streams in 1 Dateien und 1 Ordnern\n\t" + Pair(300) + L"\n" +
           L"Total:\n\t6 Dateien und Streams, 2 Ordner\n\t" + Pair(15300) + L"\n" +
           L"\tInklusive Cluster-Verschnitt: " + Pair(28672) + L"\n"},
      {"empty root",
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
       L" \nBrutto:\n\t0 Dateien, 1 Ordner\n\t" + Pair(0) + L"\nTotal:\n\t0 Dateien, 1 Ordner\n\t" + Pair(0) + L"\n"},
      {"links all seen once, reparse folders only",
       {4, 2, 0, 1, 900, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {Link(2, 1, 100), Link(5, 1, 1)}},
       L" \nBrutto:\n\t4 Dateien, 2 Ordner\n\t" + Pair(900) + L"\nSymlinks/Junctions:\n\t0 Dateien, 1 Ordner\n" +
           L"Total:\n\t4 Dateien, 1 Ordner\n\t" + Pair(900) + L"\n"},
      {"negative rate raises the total",
       {1, 1, 0, 0, 8000, 1, 8000, 9000, 0, 0, 0, 0, 0, 0, 0, 0, {}},
       L" \nBrutto:\n\t1 Dateien, 1 Ordner\n\t" + Pair(8000) + L"\nKomprimiert:\n\t1 Dateien\n\tUnkomprimiert: " +
           Pair(8000) + L"\n\tKomprimiert: " + Pair(9000) + L"\n\tDurchschnittliche Kompressionsrate: -12.5%\n" +
           L"Total:\n\t1 Dateien, 1 Ordner\n\t" + Pair(9000) + L"\n"},
      {"compressed files of size 0 have no rate line",
       {2, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4096, {}},
       L" \nBrutto:\n\t2 Dateien, 1 Ordner\n\t" + Pair(0) + L"\nKomprimiert:\n\t2 Dateien\n\tUnkomprimiert: " +
           Pair(0) + L"\n\tKomprimiert: " + Pair(0) + L"\nTotal:\n\t2 Dateien, 1 Ordner\n\t" + Pair(0) +
           L"\n\tInklusive Cluster-Verschnitt: " + Pair(4096) + L"\n"},
      {"sparse exchange and a 2^64 wrap of the running total",
       {1, 1, 0, 0, 5ULL << 32, 0, 0, 0, 1, kMax - 10, 65536, 0, 0, 0, 0, 0, {}},
       L" \nBrutto:\n\t1 Dateien, 1 Ordner\n\t" + Pair(5ULL << 32) + L"\nSparse Files:\n\t1 Dateien\n\tGesamtgröße: " +
           Pair(kMax - 10) + L"\n\tBelegt: " + Pair(65536) + L"\nTotal:\n\t1 Dateien, 1 Ordner\n\t" +
           Pair((5ULL << 32) + 65547) + L"\n"},
      {"reparse files leave the total count",
       {5, 1, 2, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {Link(3, 3, 7)}},
       L" \nBrutto:\n\t5 Dateien, 1 Ordner\n\t" + Pair(24) + L"\nSymlinks/Junctions:\n\t2 Dateien, 0 Ordner\n" +
           L"Hardlinks:\n\t2 Dateien\n\t" + Pair(14) + L"\nTotal:\n\t1 Dateien, 1 Ordner\n\t" + Pair(10) + L"\n"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OemText(c.expected), Summarize(c.figures));
  }
}

// Sizes are unsigned 64-bit values whose sums may wrap on the way. Read as signed, a total of 2^63
// or more would print with a minus sign, which the last check rules out for the whole output.
TEST(SummaryReportTest, TotalsOf2To63AndMoreArePositive) {
  const ULONGLONG kHalf = 1ULL << 63;
  Figures f{2, 1, 0, 0, kHalf, 0, 0, 0, 1, ~0ULL, 4096, 0, 0, 0, 0, 0, {Link(2, 2, kHalf - 1)}};
  std::string out = Summarize(f);
  // Gross: 2^63 + (2^63 - 1); sparse logical size 2^64 - 1; total 2^63 + 4096 - (2^64 - 1), mod 2^64.
  EXPECT_NE(std::string::npos, out.find(" (18.446.744.073.709.551.615 Bytes)\nHardlinks:"));
  EXPECT_NE(std::string::npos, out.find("\t1 Dateien\n\t" + OemText(Pair(kHalf - 1)) + "\n"));
  EXPECT_NE(std::string::npos, out.find(OemText(L"Gesamtgröße: ") + OemText(Pair(~0ULL)) + "\n"));
  EXPECT_NE(std::string::npos, out.find("(9.223.372.036.854.779.905 Bytes)\n"));
  EXPECT_EQ(std::string::npos, out.find("-"));
}

// With OPT_LOG_HARDLINKS a file is listed once two of its names were seen; OPT_LOG_ALL_HARDLINKS
// adds those seen once. The first name heads the group, the others follow with "=", and the last
// line gives the links not met: 3 links - 2 seen = 1.
TEST(SummaryReportTest, HardLinkListingFollowsTheOptions) {
  Figures f{3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {Link(3, 2, 5), Link(2, 1, 7)}};
  std::string none = Summarize(f);
  EXPECT_EQ(std::string::npos, none.find("HARDLINKS:"));

  std::string some = Summarize(f, OPT_LOG_HARDLINKS);
  EXPECT_EQ(0u, some.find(OemText(L"HARDLINKS:\nn0\n  = n1\n  + 1 weitere Einträge\n \nBrutto:")));

  std::string all = Summarize(f, OPT_LOG_ALL_HARDLINKS);
  EXPECT_EQ(0u, all.find(OemText(L"HARDLINKS:\nn0\n  = n1\n  + 1 weitere Einträge\nn0\n  + 1 weitere Einträge\n")));

  // With no file seen twice, the heading is missing too, unless all links are asked for.
  Figures once{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {Link(2, 1, 7)}};
  EXPECT_EQ(std::string::npos, Summarize(once, OPT_LOG_HARDLINKS).find("HARDLINKS:"));
  EXPECT_EQ(0u, Summarize(once, OPT_LOG_ALL_HARDLINKS).find("HARDLINKS:\nn0\n"));

  // A file system may report more links than a signed 32-bit count holds.
  Figures many{1, 1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {Link(0xFFFFFFFFu, 1, 7), Link(0x80000001u, 1, 1)}};
  // The remainders are 4294967295 - 1 = 4294967294 and 2147483649 - 1 = 2147483648, both too large
  // for a signed 32-bit value, so the subtraction and its output must stay unsigned.
  EXPECT_EQ(0u, Summarize(many, OPT_LOG_ALL_HARDLINKS)
                    .find(OemText(L"HARDLINKS:\nn0\n  + 4294967294 weitere Einträge\nn0\n  + 2147483648 weitere Einträge\n")));

  // More names than links: 2 - 4 would wrap to 4294967294 in unsigned arithmetic, so the line
  // about further entries must be left out here.
  Figures overlapping{4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {Link(2, 4, 1)}};
  EXPECT_EQ(0u, Summarize(overlapping, OPT_LOG_HARDLINKS).find("HARDLINKS:\nn0\n  = n1\n  = n2\n  = n3\n \n"));
}

}  // namespace
