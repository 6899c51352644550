// Which reparse points the accounting takes for links, from the tag in a real entry's find
// data: a name surrogate is counted as a link and never entered; any other tag is the file
// or folder the entry is, counted in full or walked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "size/folder_size_calculator.h"
#include "test_support.h"
#include "walk/options.h"

namespace {

struct TagCase {
  const char* name;
  DWORD tag;
  bool link;
};

const TagCase kTagCases[] = {
    {"MountPoint", 0xA0000003u, true},
    {"SymbolicLink", 0xA000000Cu, true},
    {"OtherNameSurrogate", 0xA0000019u, true},
    // Not learnt: taken for a link, so that nothing unknown is followed.
    {"NoTag", 0, true},
    {"CloudFile", 0x9000701Au, false},
    {"CloudFileRoot", 0x9000001Au, false},
    {"Deduplication", 0x80000013u, false},
    {"CompactFile", 0x80000017u, false},
    {"ThirdPartyFilter", 0x00001234u, false},
};

class TagTest : public ::testing::TestWithParam<TagCase> {
 protected:
  TagTest() {
    // The entries are plain: reading their reparse data fails, which is not the point here.
    calculator_.flags &= ~static_cast<DWORD>(OPT_REPORT_ERRORS);
    calculator_.clusterSize = 4096;
    calculator_.folderStack.push_back(0);
  }

  WIN32_FIND_DATAW Record(DWORD attributes, DWORD size) const {
    WIN32_FIND_DATAW record;
    std::memset(&record, 0, sizeof(record));
    record.dwFileAttributes = attributes | FILE_ATTRIBUTE_REPARSE_POINT;
    record.dwReserved0 = GetParam().tag;
    record.nFileSizeLow = size;
    return record;
  }

  test_support::TempTree tree_;
  FolderSizeCalculator calculator_;
};

TEST_P(TagTest, FileCountsAsLinkOrInFull) {
  tree_.File("a.bin", 5000);
  const WIN32_FIND_DATAW record = Record(FILE_ATTRIBUTE_ARCHIVE, 5000);
  calculator_.CountEntry(tree_.Wide("a.bin").c_str(), &record, false);
  EXPECT_EQ(1, calculator_.fileCount);
  if (GetParam().link) {
    EXPECT_EQ(1, calculator_.reparseFileCount);
    EXPECT_EQ(0u, calculator_.folderStack.back());
    EXPECT_EQ(0u, calculator_.clusterCount);
  } else {
    EXPECT_EQ(0, calculator_.reparseFileCount);
    EXPECT_EQ(5000u, calculator_.folderStack.back());
    EXPECT_EQ(2u, calculator_.clusterCount);
  }
}

TEST_P(TagTest, FolderIsLeftOrEntered) {
  tree_.Folder("sub");
  const WIN32_FIND_DATAW record = Record(FILE_ATTRIBUTE_DIRECTORY, 0);
  const int result = calculator_.OnEnterFolder(tree_.Wide("sub").c_str(), &record);
  EXPECT_EQ(1, calculator_.folderCount);
  if (GetParam().link) {
    EXPECT_EQ(2, result);
    EXPECT_EQ(1, calculator_.reparseFolderCount);
    EXPECT_EQ(1u, calculator_.folderStack.size());
  } else {
    EXPECT_EQ(1, result);
    EXPECT_EQ(0, calculator_.reparseFolderCount);
    EXPECT_EQ(2u, calculator_.folderStack.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Tags, TagTest, ::testing::ValuesIn(kTagCases),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

}  // namespace
