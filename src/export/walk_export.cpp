/*
 * Turns the events of a folder walk into nested JSON arrays, written to a buffered file as they
 * arrive. A folder's object is held back until its first entry or its end, so that a failed
 * listing can still be marked in it. Streams arrive ahead of the entry they belong to: their text
 * and sizes gather in members until ObjectOf puts them into the next object. Open must succeed
 * before the first event, and Close ends the outer array and reports the first write error.
 */
#include "export/walk_export.h"

#include <ctime>
#include <cwchar>

#include "app/version.h"
#include "export/json_text.h"
#include "output/console_output.h"

namespace {

constexpr size_t kFileBufferSize = 1 << 16;

std::string Number(ULONGLONG value) { return std::to_string(value); }

// The leading comma means a key can only follow an earlier member: "asize" becomes ,"asize": here.
std::string Key(const char* key) { return std::string(",\"") + key + "\":"; }

std::string TagText(DWORD tag) {
  // Room for "0x", eight digits and the terminator; JSON has no hexadecimal numbers, hence the
  // quotes.
  char text[11];
  std::snprintf(text, sizeof(text), "0x%08lx", static_cast<unsigned long>(tag));
  return std::string("\"") + text + "\"";
}

// A stream's record names it ":name:type"; the export gives the name alone.
std::wstring StreamName(const wchar_t* record) {
  std::wstring name(record);
  // The leading colon goes first, or rfind would hit it in ":info" and leave nothing;
  // ":info:$DATA" becomes "info:$DATA", then "info".
  if (!name.empty() && name[0] == L':') name.erase(0, 1);
  const size_t type = name.rfind(L':');
  if (type != std::wstring::npos) name.erase(type);
  return name;
}

}  // namespace

WalkExport::~WalkExport() {
  // Reached with an open file only when Close was not called; the closing brackets are then
  // absent.
  if (file_ != nullptr) fclose(file_);
}

bool WalkExport::Open(const wchar_t* path, const std::vector<std::wstring>& roots) {
  file_ = OpenOutputFile(path);
  if (file_ == nullptr) return false;
  // Must precede the first write to the stream.
  setvbuf(file_, nullptr, _IOFBF, kFileBufferSize);
  path_ = path;
  std::string head = "[1,1,{\"progname\":\"dirometer\",\"progver\":";
  AppendJsonString(NameBytes(DIROMETER_VERSION), &head);
  head += ",\"timestamp\":" + Number(static_cast<ULONGLONG>(std::time(nullptr))) + "}";
  severalRoots_ = roots.size() > 1;
  // This extra array is not counted in openFolders_; Close ends it with its second bracket.
  if (severalRoots_) {
    std::wstring joined;
    for (const std::wstring& root : roots) joined += (joined.empty() ? L"" : L" + ") + root;
    head += ",\n[{\"name\":";
    AppendJsonString(NameBytes(joined.c_str()), &head);
    head += ",\"asize\":0,\"dsize\":0}";
  }
  Write(head);
  return true;
}

bool WalkExport::Close() {
  if (file_ == nullptr) return true;
  Write(severalRoots_ ? "]]\n" : "]\n");
  // Buffered text may fail only now, so both flush and close are checked; the earliest error is
  // kept.
  if (fflush(file_) != 0 && writeError_ == 0) writeError_ = LastRuntimeWriteError();
  if (fclose(file_) != 0 && writeError_ == 0) writeError_ = LastRuntimeWriteError();
  file_ = nullptr;
  if (writeError_ == 0) return true;
  ReportSystemError(path_.c_str(), writeError_);
  return false;
}

void WalkExport::Write(const std::string& text) {
  if (fwrite(text.data(), 1, text.size(), file_) != text.size() && writeError_ == 0) {
    writeError_ = LastRuntimeWriteError();
  }
}

void WalkExport::TakeStreams(std::string* object) {
  if (streams_.empty()) return;
  *object += Key("streams") + "[" + streams_ + "]";
  streams_.clear();
  streamsLogical_ = 0;
  streamsOnDisk_ = 0;
}

std::string WalkExport::ObjectOf(const CountedEntry& entry, ULONGLONG logicalSize, ULONGLONG diskSize) {
  std::string object = "{\"name\":";
  AppendJsonString(NameBytes(entry.name), &object);
  // The sums must be read before TakeStreams zeroes them: 1000 bytes with a 20-byte stream give
  // 1020.
  object += Key("asize") + Number(logicalSize + streamsLogical_);
  object += Key("dsize") + Number(diskSize + streamsOnDisk_);
  if (entry.isLink) object += Key("notreg") + "true";
  if (entry.reparseTag != 0) object += Key("reparse_tag") + TagText(entry.reparseTag);
  if (entry.failed) object += Key("read_error") + "true";
  TakeStreams(&object);
  return object;
}

void WalkExport::WritePendingFolder() {
  if (!folderPending_) return;
  folderPending_ = false;
  if (pendingReadError_) pendingFolder_ += Key("read_error") + "true";
  Write(",\n[" + pendingFolder_ + "}");
}

void WalkExport::OnFolderEntered(const CountedEntry& folder) {
  // The parent's object has to go out before pendingFolder_ is overwritten.
  WritePendingFolder();
  pendingFolder_ = ObjectOf(folder, 0, 0);
  folderPending_ = true;
  ++openFolders_;
  pendingReadError_ = failureBeforeFolder_;
  failureBeforeFolder_ = false;
}

void WalkExport::OnCounted(const CountedEntry& entry) {
  // Returns without writing the pending folder, as a stream is no entry of its own.
  if (entry.isStream) {
    const std::wstring name = StreamName(entry.name);
    if (!streams_.empty()) streams_ += ",";
    streams_ += "{\"name\":";
    AppendJsonString(NameBytes(name.c_str()), &streams_);
    streams_ += Key("asize") + Number(entry.logicalSize) + Key("dsize") + Number(entry.diskSize);
    if (entry.failed) streams_ += Key("read_error") + "true";
    streams_ += "}";
    streamsLogical_ += entry.logicalSize;
    streamsOnDisk_ += entry.diskSize;
    return;
  }
  WritePendingFolder();
  const bool linked = entry.identified && entry.linkCount > 1 && !entry.isLink;
  const auto identity = std::make_pair(entry.volumeSerialNumber, entry.fileIndex);
  ULONGLONG logicalSize = entry.logicalSize;
  ULONGLONG diskSize = entry.diskSize;
  if (linked && !entry.counted) {
    // A later name: the figures of the file as its first name had them.
    const auto first = linkedSizes_.find(identity);
    if (first != linkedSizes_.end()) {
      logicalSize = first->second.first;
      diskSize = first->second.second;
    }
  }
  if (linked && entry.counted) {
    // Stored before ObjectOf clears the stream sums: 100 bytes plus a 20-byte stream are kept as
    // 120, which a later name then shows.
    linkedSizes_[identity] = std::make_pair(logicalSize + streamsLogical_, diskSize + streamsOnDisk_);
  }
  std::string object = ObjectOf(entry, logicalSize, diskSize);
  if (linked) {
    object += Key("dev") + Number(entry.volumeSerialNumber) + Key("ino") + Number(entry.fileIndex) +
              Key("nlink") + Number(entry.linkCount) + Key("hlnkc") + "true";
  }
  Write(",\n" + object + "}");
}

void WalkExport::OnFolderLeft() {
  // An empty folder is still pending here; without this the bracket would close its parent.
  WritePendingFolder();
  Write("]");
  --openFolders_;
}

void WalkExport::OnListingFailed() {
  if (folderPending_) {
    pendingReadError_ = true;
  } else if (openFolders_ == 0) {
    failureBeforeFolder_ = true;
  }
  // A folder whose object is written already keeps it: the export is never gone back over.
}
