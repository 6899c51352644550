// Prints what the volume model holds of an NTFS image or device, for the tests that
// compare it with an independent reader and with the mounted volume. One JSON object
// a line for every path reached from the root folder; names as UTF-16 units in \u
// escapes, exactly as the volume holds them, and a folder's children also as the
// bytes ntfs-3g lists (in hex). Then a line with the model's figures.
//
//   ntfs_volume_dump <image>          every path
//   ntfs_volume_dump --figures <image> only the figures (records, memory, seconds)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ntfs3g_names.h"
#include "ntfs_volume_model.h"

namespace {

// Record 5 is the root directory of an NTFS volume.
constexpr uint64_t kRootReference = 5;

std::string Json(const std::u16string& units) {
  std::string text = "\"";
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
      text += static_cast<char>(unit);
    } else {
      // Six characters and the terminator need 7 places.
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(unit));
      text += escape;
    }
  }
  return text + "\"";
}


std::string Hex(const uint8_t* bytes, size_t size) {
  std::string text = "\"";
  for (size_t i = 0; i < size; ++i) {
    char pair[3];
    snprintf(pair, sizeof(pair), "%02x", bytes[i]);
    text += pair;
  }
  return text + "\"";
}

// Prints one object for the reference, then calls itself for each child, so a folder's line comes
// before those of its contents.
void Dump(const NtfsVolumeModel& model, uint64_t reference, const std::u16string& path, int depth) {
  // The low 48 bits of a file reference are the record number, the upper 16 a sequence number:
  // 0x0005000000000005 prints as 5.
  std::string line = "{\"path\": " + Json(path) + ", \"record\": " + std::to_string(reference & 0xFFFFFFFFFFFFULL);
  NtfsVolumeModel::Entry entry;
  const int error = model.Look(reference, &entry);
  if (error != 0) {
    // The object ends early with the error, and the caller goes on with the next child.
    printf("%s, \"error\": %d}\n", line.c_str(), error);
    return;
  }
  line += ", \"folder\": " + std::string(entry.folder ? "true" : "false");
  line += ", \"attributes\": " + std::to_string(entry.attributes);
  line += ", \"times\": [" + std::to_string(entry.creationTime) + ", " + std::to_string(entry.accessTime) + ", " +
          std::to_string(entry.writeTime) + "]";
  line += ", \"links\": " + std::to_string(entry.hardLinks);
  line += ", \"streams\": [";
  for (size_t i = 0; i < entry.streams; ++i) {
    const NtfsVolumeModel::Stream stream = model.StreamOf(reference, i);
    if (i != 0) line += ", ";
    line += "{\"name\": " + Json(stream.name.ToUtf16()) +
            ", \"resident\": " + (stream.resident ? "true" : "false") + ", \"flags\": " + std::to_string(stream.flags) +
            ", \"size\": " + std::to_string(stream.size) + ", \"allocated\": " + std::to_string(stream.allocated) +
            ", \"compressed\": " + std::to_string(stream.compressed) + "}";
  }
  line += "]";
  if (entry.reparseTag != 0) {
    line += ", \"reparse_tag\": " + std::to_string(entry.reparseTag) +
            ", \"reparse_data\": " + Hex(entry.reparseData.data, entry.reparseData.size);
  }
  if (entry.hasObjectId) line += ", \"object_id\": " + Hex(entry.objectId, sizeof(entry.objectId));
  if (entry.dataHeadKnown) line += ", \"data_head\": " + Hex(entry.dataHead, entry.dataHeadSize);
  size_t count = 0;
  // ENOTDIR stands for "not a folder" here: it skips the children and the descent below, while the
  // test for entry.folder keeps it out of the output.
  int listed = entry.folder ? model.Children(reference, &count) : ENOTDIR;
  if (entry.folder && listed != 0) line += ", \"children_error\": " + std::to_string(listed);
  if (listed == 0) {
    line += ", \"children\": [";
    // This string hides the int of the same name until the block ends; the test after the printf
    // sees the result of Children again.
    std::string listed = ", \"listed_bytes\": [";
    for (size_t i = 0; i < count; ++i) {
      const std::u16string name = model.ChildOf(reference, i).name.ToUtf16();
      line += (i != 0 ? ", " : "") + Json(name);
      // The same name in a second form, kept in step with the children array: position i in both
      // belongs to one child.
      const std::string bytes = Ntfs3gNameBytes(name.data(), name.size());
      listed += (i != 0 ? ", " : "") + Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    line += "]" + listed + "]";
  }
  printf("%s}\n", line.c_str());
  // The root has depth 0. A folder at depth 65 still prints its line with its children's names,
  // but they get no lines of their own.
  if (listed != 0 || depth > 64) return;
  for (size_t i = 0; i < count; ++i) {
    const NtfsVolumeModel::Child child = model.ChildOf(reference, i);
    const std::u16string name = child.name.ToUtf16();
    // The root's path is empty, so its children get no leading slash: "a", then "a/b".
    Dump(model, child.reference, path.empty() ? name : path + u"/" + name, depth + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With a single argument, even "--figures" is taken as the image's name.
  const bool figures = argc == 3 && std::strcmp(argv[1], "--figures") == 0;
  if (argc != 2 && !figures) {
    fprintf(stderr, "usage: ntfs_volume_dump [--figures] <image>\n");
    return 2;
  }
  // The image is the last argument in both forms.
  const int fd = open(argv[argc - 1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[argc - 1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<NtfsVolumeModel> model;
  const int error = NtfsVolumeModel::Open(fd, &model);
  // Taken right after Open, so the seconds cover building the model and not the printing.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Closed before the error test, so both outcomes release it. Dump and the figures run after
  // this, so the model must not need this descriptor any more.
  close(fd);
  if (error != 0) {
    fprintf(stderr, "%s: %s\n", argv[argc - 1], strerror(error));
    return 1;
  }
  if (!figures) Dump(*model, kRootReference, std::u16string(), 0);
  // Peak memory is for the whole process up to here, so without --figures it includes what Dump
  // used. Linux gives ru_maxrss in KiB.
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("{\"figures\": {\"records\": %llu, \"model_bytes\": %zu, \"seconds\": %.3f, \"peak_rss_kib\": %ld}}\n",
         static_cast<unsigned long long>(model->records()), model->MemoryUsed(), seconds, usage.ru_maxrss);
  return 0;
}
