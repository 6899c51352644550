/*
 * Builds NTFS file name indexes byte by byte and checks how they are parsed, walked and refused.
 * Entry makes one index entry, Node puts a header before a run of them, and Root and Block wrap a
 * node as the index root or as an INDX block; Allocation lays four blocks one after another.
 * ListFileNameIndex gets the root, the blocks and a bitmap of blocks in use, and must give the
 * names in tree order. The refusal tests start from the same sound tree and change one thing at a
 * time, so the tree's layout and the offsets in their table have to stay in step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file_name_index.h"
#include "posix_ntfs_structures.h"
#include "update_sequence.h"

namespace {

// All bits set, so that VCN 0 can still be given as a real sub-node.
constexpr uint64_t kNoSubNode = ~0ULL;
constexpr uint32_t kCluster = 4096;

// An index entry: a name of file `record`, or the node's last entry (no name), with
// the VCN of the node before it.
std::vector<uint8_t> Entry(uint64_t record, const std::u16string& name, uint64_t subNode = kNoSubNode) {
  const std::vector<uint8_t> key = name.empty() ? std::vector<uint8_t>() : FileNameValue(1, name);
  std::vector<uint8_t> e(0x10, 0);
  Put(e, 0, record | (uint64_t(1) << 48), 8);
  Put(e, 10, key.size(), 2);
  // Flag 1 says that a sub-node's VCN follows, flag 2 marks the last entry. Both can be set:
  // Entry(0, u"", 2) writes 3.
  Put(e, 12, (subNode != kNoSubNode ? 1 : 0) | (name.empty() ? 2 : 0), 2);
  e.insert(e.end(), key.begin(), key.end());
  // Entries are padded to a multiple of 8. A one-letter name ends at 0x54, so its entry grows to
  // 0x58.
  e.resize((e.size() + 7) & ~size_t(7), 0);
  // The VCN takes the last eight bytes, after the padding. The length is written after this so
  // that it counts them: 0x58 becomes 0x60.
  if (subNode != kNoSubNode) Put(e, e.size(), subNode, 8);
  Put(e, 8, e.size(), 2);
  return e;
}

// A node header (at its start) followed by the entries.
std::vector<uint8_t> Node(const std::vector<std::vector<uint8_t>>& entries, bool hasSubNodes) {
  std::vector<uint8_t> n(0x10, 0);
  for (const std::vector<uint8_t>& e : entries) n.insert(n.end(), e.begin(), e.end());
  // Offsets and sizes in a node header count from the header's own start, so entries right behind
  // it begin at 0x10. Block overwrites these three fields, because there the update sequence array
  // lies in between.
  Put(n, 0, 0x10, 4);
  Put(n, 4, n.size(), 4);
  Put(n, 8, n.size(), 4);
  n[12] = hasSubNodes ? 1 : 0;
  return n;
}

std::vector<uint8_t> Root(const std::vector<std::vector<uint8_t>>& entries, bool hasSubNodes) {
  std::vector<uint8_t> r(0x10, 0);
  Put(r, 0, 0x30, 4);
  Put(r, 4, 1, 4);  // collation of file names
  Put(r, 8, kCluster, 4);
  r[12] = 1;
  const std::vector<uint8_t> node = Node(entries, hasSubNodes);
  r.insert(r.end(), node.begin(), node.end());
  return r;
}

// An INDX block of one cluster at `vcn`, with its fixups as on the volume.
std::vector<uint8_t> Block(uint64_t vcn, const std::vector<std::vector<uint8_t>>& entries, bool hasSubNodes) {
  std::vector<uint8_t> b(0x18, 0);
  b[0] = 'I';
  b[1] = 'N';
  b[2] = 'D';
  b[3] = 'X';
  Put(b, 0x10, vcn, 8);
  std::vector<uint8_t> node = Node(entries, hasSubNodes);
  // The header sits at 0x18 in the block, so 0x28 from there puts the first entry at 0x40.
  Put(node, 0, 0x28, 4);  // the entries after the update sequence array
  // Room for the update sequence array, from 0x28 to 0x40 in the block. One number and one saved
  // word for each of eight 512-byte sectors need 18 bytes; 24 keep the entries aligned to 8.
  node.insert(node.begin() + 0x10, 0x18, 0);
  Put(node, 4, node.size(), 4);
  Put(node, 8, kCluster - 0x18, 4);
  b.insert(b.end(), node.begin(), node.end());
  b.resize(kCluster, 0);
  // Comes last because the fixups replace the last two bytes of each sector: the content has to be
  // final by then.
  ProtectUpdateSequence(b, 0x28);
  return b;
}

std::vector<std::u16string> Names(const std::vector<NtfsIndexEntry>& entries) {
  std::vector<std::u16string> names;
  for (const NtfsIndexEntry& e : entries) names.push_back(e.key.name);
  return names;
}

TEST(FileNameIndexTest, RootAlone) {
  const std::vector<uint8_t> root = Root({Entry(64, u"a"), Entry(65, u"B"), Entry(0, u"")}, false);
  NtfsIndexRoot parsed;
  ASSERT_TRUE(ParseNtfsIndexRoot(root.data(), root.size(), &parsed));
  EXPECT_EQ(kCluster, parsed.blockSize);
  EXPECT_FALSE(parsed.hasBlocks);
  std::vector<NtfsIndexEntry> entries;
  // With no sub-nodes the root is the whole index, so no blocks and no bitmap are passed. The
  // nameless last entry is not listed, which leaves two of three.
  ASSERT_TRUE(ListFileNameIndex(root.data(), root.size(), nullptr, 0, nullptr, 0, kCluster, &entries));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(64 | (uint64_t(1) << 48), entries[0].file);
  EXPECT_EQ(u"a", entries[0].key.name);
  EXPECT_EQ(5u, entries[0].key.parent);
  EXPECT_EQ(u"B", entries[1].key.name);
}

// root: [block 1] "m" [block 2] end; block 1: [block 3] "f" end; block 3: "b" "d" end;
// block 2: "p" "x" end. In order: b d f m p x.
std::vector<uint8_t> Allocation() {
  std::vector<uint8_t> a(4 * kCluster, 0);
  const std::vector<uint8_t> blocks[] = {
      Block(0, {Entry(90, u"unused"), Entry(0, u"")}, false),  // a block the tree does not reach
      Block(1, {Entry(70, u"f", 3), Entry(0, u"")}, true),
      Block(2, {Entry(80, u"p"), Entry(81, u"x"), Entry(0, u"")}, false),
      Block(3, {Entry(60, u"b"), Entry(61, u"d"), Entry(0, u"")}, false),
  };
  // A block is one cluster long, so the block for VCN i has to start at i * kCluster.
  for (size_t i = 0; i < 4; ++i) std::copy(blocks[i].begin(), blocks[i].end(), a.begin() + long(i * kCluster));
  return a;
}

const std::vector<uint8_t> kTwoLevelRoot = Root({Entry(75, u"m", 1), Entry(0, u"", 2)}, true);
const uint8_t kInUse = 0x0E;  // blocks 1, 2 and 3

TEST(FileNameIndexTest, TreeInOrder) {
  std::vector<uint8_t> allocation = Allocation();
  std::vector<NtfsIndexEntry> entries;
  ASSERT_TRUE(ListFileNameIndex(kTwoLevelRoot.data(), kTwoLevelRoot.size(), allocation.data(), allocation.size(),
                                &kInUse, 1, kCluster, &entries));
  EXPECT_EQ((std::vector<std::u16string>{u"b", u"d", u"f", u"m", u"p", u"x"}), Names(entries));
  // The low bits hold the record number; the mask drops the sequence number 1 that Entry puts at
  // bit 48.
  EXPECT_EQ(61u, entries[1].file & 0xFFFF);
  // ntfs-3g: the root, then blocks 1, 2 and 3 as they lie.
  OrderAsNtfs3gLists(&entries);
  EXPECT_EQ((std::vector<std::u16string>{u"m", u"f", u"p", u"x", u"b", u"d"}), Names(entries));
}

TEST(FileNameIndexTest, BlocksInUseAreTheBlocksReached) {
  for (uint8_t bitmap : {0x0F, 0x0C, 0x06}) {  // block 0 in use too; block 1 or 3 not
    std::vector<uint8_t> allocation = Allocation();
    std::vector<NtfsIndexEntry> entries;
    EXPECT_FALSE(ListFileNameIndex(kTwoLevelRoot.data(), kTwoLevelRoot.size(), allocation.data(), allocation.size(),
                                   &bitmap, 1, kCluster, &entries))
        << int(bitmap);
  }
}

// Every case must be refused as a whole. A case starts from a fresh allocation, so the damage of
// one does not carry over to the next.
TEST(FileNameIndexTest, TreesThatAreNotSound) {
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int bytes;
    bool underFixups;  // changed as a writer would, the block's fixups made anew
  };
  // 1022 is the end of the second sector, where a fixup lies. The first entry of a block starts at
  // 0x40, and in block 1 its VCN follows 0x58 bytes later, at 0x98. The key length 0x50 with the
  // 0x10 header makes 0x60, more than the 0x58 of its entry.
  const Case cases[] = {
      {"a block's fixup", 2 * kCluster + 1022, 0x1111, 2, false},
      {"a block named for another VCN", 3 * kCluster + 0x10, 7, 8, true},
      {"not an INDX block", kCluster, 'X', 1, false},
      {"a sub-node back to its own block", kCluster + 0x98, 1, 8, true},
      {"an entry longer than its node", 2 * kCluster + 0x40 + 8, 0x2000, 2, true},
      {"a key longer than its entry", 2 * kCluster + 0x40 + 10, 0x50, 2, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> allocation = Allocation();
    if (c.underFixups) {
      std::vector<uint8_t> block(allocation.begin() + long(c.at / kCluster * kCluster),
                                 allocation.begin() + long((c.at / kCluster + 1) * kCluster));
      // The fixups are undone before the change and made again after it. Otherwise the block could
      // be refused for its fixups, and the check meant by the case would not be reached.
      ASSERT_TRUE(ApplyUpdateSequence(block.data(), block.size()));
      Put(block, c.at % kCluster, c.value, c.bytes);
      ProtectUpdateSequence(block, 0x28);
      std::copy(block.begin(), block.end(), allocation.begin() + long(c.at / kCluster * kCluster));
    } else {
      Put(allocation, c.at, c.value, c.bytes);
    }
    std::vector<NtfsIndexEntry> entries;
    EXPECT_FALSE(ListFileNameIndex(kTwoLevelRoot.data(), kTwoLevelRoot.size(), allocation.data(), allocation.size(),
                                   &kInUse, 1, kCluster, &entries))
        << c.what;
  }
  std::vector<uint8_t> allocation = Allocation();
  std::vector<NtfsIndexEntry> entries;
  // Two clusters hold blocks 0 and 1, while the tree leads on to blocks 2 and 3.
  EXPECT_FALSE(ListFileNameIndex(kTwoLevelRoot.data(), kTwoLevelRoot.size(), allocation.data(), 2 * kCluster,
                                 &kInUse, 1, kCluster, &entries))
      << "a sub-node beyond the stream";
  std::vector<uint8_t> otherIndex = kTwoLevelRoot;
  Put(otherIndex, 4, 0x10, 4);  // collated as numbers: no index of names
  EXPECT_FALSE(ListFileNameIndex(otherIndex.data(), otherIndex.size(), allocation.data(), allocation.size(),
                                 &kInUse, 1, kCluster, &entries));
}

}  // namespace
