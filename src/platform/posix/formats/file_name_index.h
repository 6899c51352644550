// A folder's index of names ($I30): a B+ tree whose root lies in the folder's record
// ($INDEX_ROOT) and whose further nodes, for a folder with more names than the record
// holds, are the INDX blocks of its $INDEX_ALLOCATION stream. Each entry names a file
// by reference and repeats that name's $FILE_NAME value as its key; the tree holds
// them in the order of the volume's collation of names. ntfs-3g lists a folder in
// another order: the root's entries, then those of each block as the blocks lie in
// the stream (OrderAsNtfs3gLists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs_file_name.h"

struct NtfsIndexRoot {
  uint32_t blockSize = 0;  // bytes of one INDX block
  bool hasBlocks = false;  // the tree goes on in $INDEX_ALLOCATION
};

// The root of a file-name index; false for a root of another kind of index or one
// whose sizes make no sense.
bool ParseNtfsIndexRoot(const uint8_t* value, size_t size, NtfsIndexRoot* root);

struct NtfsIndexEntry {
  uint64_t file = 0;  // reference of the file the name is of
  uint32_t node = 0;  // 0: the root; else 1 + the number of the block that holds it
  NtfsFileName key;
};

// Every entry of the tree in order (each node's sub-node before the entry that
// follows it). root: the $INDEX_ROOT value; allocation: the bytes of the
// $INDEX_ALLOCATION stream (none for a tree that the root holds), whose blocks are
// fixed up in place as they are reached; bitmap: the value of the index's $BITMAP,
// one bit per block in use; clusterSize: the volume's. False for a tree that is not
// sound: a node that runs past its bytes, a block that fails its fixups, lies beyond
// the stream, is not the block asked for, is reached twice, or is reached but not in
// use (or in use but not reached).
bool ListFileNameIndex(const uint8_t* root, size_t rootSize, uint8_t* allocation, size_t allocationSize,
                       const uint8_t* bitmap, size_t bitmapSize, uint32_t clusterSize,
                       std::vector<NtfsIndexEntry>* entries);

// Reorders the tree's entries into the order of ntfs-3g's listing: the root's first,
// then each block's, block by block as they lie in the stream, each node's entries
// in their own order.
void OrderAsNtfs3gLists(std::vector<NtfsIndexEntry>* entries);
