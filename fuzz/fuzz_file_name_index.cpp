// A folder's index of names, as the volume's owner may have written it: the first
// byte chooses the cluster size, the second is the index's $BITMAP, the next two give
// the length of the $INDEX_ROOT value, which follows; the rest is the
// $INDEX_ALLOCATION stream. Each input is also read as one $FILE_NAME value, whose
// name is also encoded as ntfs-3g lists it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_name_index.h"
#include "ntfs3g_names.h"
#include "ntfs_file_name.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  NtfsFileName name;
  if (ParseNtfsFileName(bytes, size, &name)) {
    Check(2 * name.name.size() + 0x42 <= size, "name past the value");
    const std::string listed = Ntfs3gNameBytes(name.name.data(), name.name.size());
    Check(listed.size() >= name.name.size() && listed.size() <= 3 * name.name.size(), "name bytes out of bounds");
  }
  if (size < 4) return 0;
  const uint32_t clusterSize = 512u << (bytes[0] % 8);
  const uint8_t bitmap = bytes[1];
  size_t rootSize = static_cast<size_t>(bytes[2] | bytes[3] << 8);
  if (rootSize > size - 4) rootSize = size - 4;
  const std::vector<uint8_t> root(bytes + 4, bytes + 4 + rootSize);
  std::vector<uint8_t> allocation(bytes + 4 + rootSize, bytes + size);
  std::vector<NtfsIndexEntry> entries;
  if (ListFileNameIndex(root.data(), root.size(), allocation.data(), allocation.size(), &bitmap, 1, clusterSize,
                        &entries)) {
    // Every entry takes at least 0x10 bytes plus its key of at least 0x42.
    Check(entries.size() <= (root.size() + allocation.size()) / 0x52, "more entries than the bytes hold");
    for (const NtfsIndexEntry& entry : entries) {
      Check(entry.key.name.size() <= 255, "name longer than its length byte");
      const std::string bytes = Ntfs3gNameBytes(entry.key.name.data(), entry.key.name.size());
      Check(bytes.size() >= entry.key.name.size() && bytes.size() <= 3 * entry.key.name.size(), "name bytes out of bounds");
    }
    std::vector<NtfsIndexEntry> listed = entries;
    OrderAsNtfs3gLists(&listed);
    Check(listed.size() == entries.size(), "entries lost in the listing order");
    for (size_t i = 1; i < listed.size(); ++i) Check(listed[i - 1].node <= listed[i].node, "nodes out of order");
  }
  return 0;
}
