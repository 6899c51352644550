// The B+ tree of a folder's names.
#include "file_name_index.h"

#include <algorithm>
#include <cstring>

#include "little_endian.h"
#include "update_sequence.h"

namespace {

constexpr uint32_t kFileNameType = 0x30;
constexpr uint32_t kCollationFileName = 1;
constexpr uint16_t kEntryHasSubNode = 0x0001;
constexpr uint16_t kEntryLast = 0x0002;
constexpr uint8_t kRootHasBlocks = 0x01;
// Deeper than any tree of 2^32 names with blocks of two entries; a bound against cycles
// that the visited blocks already break.
constexpr int kMaxDepth = 64;
constexpr size_t kBlockHeader = 0x18;  // the node header of an INDX block stands here

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

struct Tree {
  uint8_t* allocation;
  size_t allocationSize;
  uint32_t blockSize;
  uint32_t vcnSize;  // bytes per VCN of a sub-node reference
  std::vector<bool> reached;
  std::vector<NtfsIndexEntry>* entries;
};

bool ListNode(Tree& tree, const uint8_t* header, size_t size, uint32_t node, int depth);

bool ListBlock(Tree& tree, uint64_t vcn, int depth) {
  if (depth > kMaxDepth || vcn > tree.allocationSize / tree.vcnSize) return false;
  const uint64_t offset = vcn * tree.vcnSize;
  if (offset % tree.blockSize != 0 || tree.allocationSize - offset < tree.blockSize) return false;
  const size_t index = static_cast<size_t>(offset / tree.blockSize);
  if (tree.reached[index]) return false;
  tree.reached[index] = true;
  uint8_t* block = tree.allocation + offset;
  if (std::memcmp(block, "INDX", 4) != 0 || !ApplyUpdateSequence(block, tree.blockSize)) return false;
  if (ReadLittleEndian(block + 0x10, 8) != vcn) return false;
  return ListNode(tree, block + kBlockHeader, tree.blockSize - kBlockHeader, static_cast<uint32_t>(index) + 1, depth);
}

// A node: its header (entries' offset, bytes in use) and the bytes it may use.
bool ListNode(Tree& tree, const uint8_t* header, size_t size, uint32_t node, int depth) {
  if (size < 0x10) return false;
  const size_t first = ReadLittleEndian(header, 4);
  const size_t used = ReadLittleEndian(header + 4, 4);
  if (used > size || first < 0x10 || first > used) return false;
  size_t at = first;
  for (;;) {
    if (used - at < 0x10) return false;
    const uint8_t* entry = header + at;
    const size_t length = ReadLittleEndian(entry + 8, 2);
    const size_t keyLength = ReadLittleEndian(entry + 10, 2);
    const uint16_t flags = static_cast<uint16_t>(ReadLittleEndian(entry + 12, 2));
    const bool hasSubNode = (flags & kEntryHasSubNode) != 0;
    const size_t tail = hasSubNode ? 8 : 0;
    if (length < 0x10 + tail || length > used - at || length % 8 != 0) return false;
    if (hasSubNode && (tree.allocation == nullptr || !ListBlock(tree, ReadLittleEndian(entry + length - 8, 8), depth + 1))) {
      return false;
    }
    if ((flags & kEntryLast) != 0) return true;
    if (keyLength > length - 0x10 - tail) return false;
    NtfsIndexEntry found;
    found.file = ReadLittleEndian(entry, 8);
    found.node = node;
    if (!ParseNtfsFileName(entry + 0x10, keyLength, &found.key)) return false;
    tree.entries->push_back(std::move(found));
    at += length;
  }
}

}  // namespace

bool ParseNtfsIndexRoot(const uint8_t* value, size_t size, NtfsIndexRoot* root) {
  if (size < 0x20) return false;
  if (ReadLittleEndian(value, 4) != kFileNameType || ReadLittleEndian(value + 4, 4) != kCollationFileName) return false;
  const uint64_t blockSize = ReadLittleEndian(value + 8, 4);
  if (!IsPowerOfTwo(blockSize) || blockSize < kUpdateSequenceStride || blockSize > 65536) return false;
  root->blockSize = static_cast<uint32_t>(blockSize);
  root->hasBlocks = (value[0x1C] & kRootHasBlocks) != 0;
  return true;
}

bool ListFileNameIndex(const uint8_t* root, size_t rootSize, uint8_t* allocation, size_t allocationSize,
                       const uint8_t* bitmap, size_t bitmapSize, uint32_t clusterSize,
                       std::vector<NtfsIndexEntry>* entries) {
  entries->clear();
  NtfsIndexRoot parsed;
  if (!ParseNtfsIndexRoot(root, rootSize, &parsed) || clusterSize == 0) return false;
  Tree tree;
  tree.allocation = allocationSize >= parsed.blockSize ? allocation : nullptr;
  tree.allocationSize = tree.allocation != nullptr ? allocationSize : 0;
  tree.blockSize = parsed.blockSize;
  // A block smaller than a cluster is addressed in 512-byte units.
  tree.vcnSize = parsed.blockSize < clusterSize ? static_cast<uint32_t>(kUpdateSequenceStride) : clusterSize;
  tree.reached.assign(tree.allocationSize / parsed.blockSize, false);
  tree.entries = entries;
  if (!ListNode(tree, root + 0x10, rootSize - 0x10, 0, 0)) return false;
  for (size_t block = 0; block < tree.reached.size(); ++block) {
    const bool inUse = block / 8 < bitmapSize && (bitmap[block / 8] >> (block % 8) & 1) != 0;
    if (inUse != tree.reached[block]) return false;
  }
  return true;
}

void OrderAsNtfs3gLists(std::vector<NtfsIndexEntry>* entries) {
  const auto byNode = [](const NtfsIndexEntry& a, const NtfsIndexEntry& b) { return a.node < b.node; };
  // A tree of one node, the most common, is in that order already.
  if (std::is_sorted(entries->begin(), entries->end(), byNode)) return;
  uint32_t last = 0;
  for (const NtfsIndexEntry& entry : *entries) last = std::max(last, entry.node);
  if (last / 2 > entries->size()) {
    std::stable_sort(entries->begin(), entries->end(), byNode);
    return;
  }
  // Node numbers are few and dense (each block's): counted, each entry given its place
  // after its node's earlier ones, and moved there along the cycles of those places.
  std::vector<size_t> at(size_t(last) + 2, 0);
  for (const NtfsIndexEntry& entry : *entries) ++at[entry.node + 1];
  for (size_t node = 1; node < at.size(); ++node) at[node] += at[node - 1];
  std::vector<uint32_t> place(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) place[i] = static_cast<uint32_t>(at[(*entries)[i].node]++);
  for (size_t i = 0; i < entries->size(); ++i) {
    while (place[i] != i) {
      std::swap((*entries)[i], (*entries)[place[i]]);
      std::swap(place[i], place[place[i]]);
    }
  }
}
