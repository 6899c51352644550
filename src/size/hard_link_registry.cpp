#include "size/hard_link_registry.h"

#include <algorithm>
#include <new>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "walk/options.h"

namespace {

constexpr DWORD kObjectIdRecordSize = 64;

// The leading bytes of FILE_ID_INFO, which not every SDK declares: a 64-bit volume serial
// number, then the file's 128-bit identity.
struct FileIdRecord {
  ULONGLONG volumeSerialNumber;
  BYTE fileId[16];
};
static_assert(sizeof(FileIdRecord) == 24, "FILE_ID_INFO is 24 bytes");

bool IsZero(const BYTE* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The UTF-8 of text and a 0 byte appended to bytes; false, with bytes as they were, when the
// conversion fails. One call converts, into room for the most a character can take.
bool AppendUtf8(const wchar_t* text, int length, std::string* bytes) {
  const size_t start = bytes->size();
  const size_t room = kMostNarrowBytesPerCharacter * static_cast<size_t>(length);
  bytes->resize(start + room);
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, length, &(*bytes)[start], static_cast<int>(room), nullptr, nullptr);
  if (size <= 0) {
    bytes->resize(start);
    return false;
  }
  bytes->resize(start + static_cast<size_t>(size));
  bytes->push_back('\0');
  return true;
}

// The text of UTF-8 bytes in *text; false, with *text empty, when they cannot be converted.
// One call converts: a byte gives at most one character.
bool FromUtf8(const char* bytes, int length, std::wstring* text) {
  text->resize(static_cast<size_t>(length));
  const int size = length > 0 ? MultiByteToWideChar(CP_UTF8, 0, bytes, length, &(*text)[0], length) : 0;
  if (size <= 0) {
    text->clear();
    return false;
  }
  text->resize(static_cast<size_t>(size));
  return true;
}

}  // namespace

void HardLinkNames::Add(const wchar_t* path) {
  const size_t length = wcslen(path);
  const size_t start = utf8_.size();
  // The decoded copy that checks the way back outlives the call: a name costs no allocation
  // of its own beyond its bytes.
  static std::wstring back;
  if (length > 0 && AppendUtf8(path, static_cast<int>(length), &utf8_) &&
      FromUtf8(utf8_.data() + start, static_cast<int>(utf8_.size() - start - 1), &back) && back == path) {
    return;
  }
  utf8_.resize(start);
  utf8_.push_back('\0');
  if (wide_ == nullptr) wide_.reset(new std::vector<std::wstring>);
  wide_->emplace_back(path);
}

std::vector<std::wstring> HardLinkNames::Paths() const {
  std::vector<std::wstring> paths;
  size_t wideIndex = 0;
  for (size_t start = 0; start < utf8_.size();) {
    const size_t end = utf8_.find('\0', start);
    paths.emplace_back();
    if (end == start) {
      paths.back() = (*wide_)[wideIndex++];
    } else {
      FromUtf8(utf8_.data() + start, static_cast<int>(end - start), &paths.back());
    }
    start = end + 1;
  }
  return paths;
}

bool GetObjectId(HANDLE handle, ObjectId* key) {
  BYTE record[kObjectIdRecordSize];
  DWORD returned = 0;
  if (!DeviceIoControl(handle, FSCTL_CREATE_OR_GET_OBJECT_ID, nullptr, 0, record, sizeof(record), &returned,
                       nullptr)) {
    return false;
  }
  memcpy(key->bytes, record, sizeof(key->bytes));
  return true;
}

HardLinkKey HardLinkKey::Of(DWORD volumeSerialNumber, Kind kind, const BYTE identifier[16]) {
  HardLinkKey key;
  for (int i = 0; i < 4; ++i) key.bytes[i] = static_cast<BYTE>(volumeSerialNumber >> (24 - 8 * i));
  key.bytes[4] = kind;
  memcpy(key.bytes + 5, identifier, 16);
  return key;
}

bool GetHardLinkKey(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information, FileIdFunction fileIdOf,
                    HardLinkKey* key) {
  ObjectId objectId;
  if (GetObjectId(handle, &objectId)) {
    *key = HardLinkKey::Of(information.dwVolumeSerialNumber, HardLinkKey::kObjectId, objectId.bytes);
    return true;
  }
  // No object identifier (a read-only volume, one that keeps none): the file's identity on
  // its volume, which the failure of the object identifier's request is kept behind.
  const DWORD objectIdError = GetLastError();
  BYTE identity[16] = {};
  FileIdRecord record;
  if (fileIdOf != nullptr && fileIdOf(handle, kFileIdInfoClass, &record, sizeof(record)) &&
      !IsZero(record.fileId, sizeof(record.fileId))) {
    memcpy(identity, record.fileId, sizeof(identity));
  } else {
    // The 64-bit index, laid out as its 128-bit form holds it (little-endian, low half).
    const ULONGLONG index = (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    for (int i = 0; i < 8; ++i) identity[i] = static_cast<BYTE>(index >> (8 * i));
  }
  // An index of 0 is what file systems without indexes report: it tells no two files apart.
  if (IsZero(identity, sizeof(identity))) {
    SetLastError(objectIdError);
    return false;
  }
  *key = HardLinkKey::Of(information.dwVolumeSerialNumber, HardLinkKey::kFileIndex, identity);
  return true;
}

size_t HardLinkKeyHash::operator()(const HardLinkKey& key) const {
  uint64_t high;
  uint64_t low;
  uint32_t volume;
  memcpy(&volume, key.bytes, sizeof(volume));
  memcpy(&high, key.bytes + 5, sizeof(high));
  memcpy(&low, key.bytes + 5 + sizeof(high), sizeof(low));
  high ^= (static_cast<uint64_t>(volume) << 8 | key.bytes[4]) * 0xD6E8FEB86659FD93ULL;
  uint64_t hash = (high * 0x9E3779B97F4A7C15ULL) ^ low;
  hash ^= hash >> 31;
  hash *= 0xBF58476D1CE4E5B9ULL;
  hash ^= hash >> 29;
  return static_cast<size_t>(hash);
}

size_t HardLinkTable::SlotOf(const HardLinkKey& key) const { return HardLinkKeyHash()(key) & (slots_.size() - 1); }

void HardLinkTable::Index(size_t slotCount) {
  slots_.assign(slotCount, 0);
  for (size_t position = 0; position < entries_.size(); ++position) {
    size_t slot = SlotOf(entries_[position].first);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = static_cast<uint32_t>(position + 1);
  }
}

HardLinkRecord* HardLinkTable::Find(const HardLinkKey& key) {
  if (slots_.empty()) return nullptr;
  for (size_t slot = SlotOf(key); slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1)) {
    Entry& entry = entries_[slots_[slot] - 1];
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

HardLinkRecord& HardLinkTable::Add(const HardLinkKey& key) {
  // Positions are 32-bit: more records than that end the program as memory running out does.
  if (entries_.size() >= UINT32_MAX - 1) {
    if (std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  entries_.emplace_back(key, HardLinkRecord{0, 0, 0});
  if (entries_.size() > 1 && !(entries_[entries_.size() - 2].first < key)) sorted_ = false;
  if (8 * entries_.size() > 7 * slots_.size()) {
    Index(slots_.empty() ? 64 : 2 * slots_.size());
  } else {
    size_t slot = SlotOf(key);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = static_cast<uint32_t>(entries_.size());
  }
  return entries_.back().second;
}

const std::deque<HardLinkTable::Entry>& HardLinkTable::InKeyOrder() {
  if (!sorted_) {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
    sorted_ = true;
    Index(slots_.size());
  }
  return entries_;
}

const HardLinkNames* HardLinkTable::KeptNamesOf(const HardLinkKey& key) const {
  const auto found = names_.find(key);
  return found != names_.end() ? &found->second : nullptr;
}

void FolderSizeCalculator::CheckHardLink(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information,
                                         const wchar_t* path, ULONGLONG logicalSize, bool* counted, bool* success) {
  HardLinkKey key;
  if (!GetHardLinkKey(handle, information, fileIdOf, &key)) {
    Report(path, GetLastError());
    *success = false;
    return;
  }
  HardLinkRecord* found = hardLinks.Find(key);
  if (found == nullptr) {
    HardLinkRecord& record = hardLinks.Add(key);
    record.linkCount = information.nNumberOfLinks;
    record.seenCount = 1;
    record.size = logicalSize;
    if (ListsHardLinks()) hardLinks.NamesOf(key).Add(path);
    return;
  }
  ++found->seenCount;
  if (ListsHardLinks()) hardLinks.NamesOf(key).Add(path);
  *counted = false;
}

bool FolderSizeCalculator::ListsHardLinks() const { return (flags & (OPT_LOG_HARDLINKS | OPT_LOG_ALL_HARDLINKS)) != 0; }

void PrintHardLinkRecord(bool& headerPending, const FolderSizeCalculator* calculator, const HardLinkRecord& record,
                         const HardLinkNames* names) {
  if (record.seenCount < 2 && !(calculator->flags & OPT_LOG_ALL_HARDLINKS)) return;
  if (headerPending) {
    PrintConsole(L"HARDLINKS:\n");
    headerPending = false;
  }
  const std::vector<std::wstring> paths = names != nullptr ? names->Paths() : std::vector<std::wstring>();
  bool first = true;
  for (const std::wstring& name : paths) {
    PrintConsole(FormatLine(first ? L"%s\n" : L"  = %s\n", name.c_str()).c_str());
    first = false;
  }
  if (record.linkCount > record.seenCount) {
    // Both counts are unsigned 32-bit: a file system may report billions of links.
    PrintConsole(FormatLine(L"  + %u weitere Einträge\n", record.linkCount - record.seenCount).c_str());
  }
}
