// The lines of /proc/self/mountinfo: which mount has an id or a device, and its fields.
#include "mountinfo.h"

#include <sstream>
#include <vector>

// Looks up a mount in mountinfo text by returning the first line that matches a mount id, a device
// or a file system type. Each lookup splits a line on whitespace while its escapes are still in
// place and resolves them field by field afterwards, so a mount point that contains a space stays
// one field. The caller's output is written only on a match.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs the backslash and three digits; a first digit of at most 3 keeps the value within one
    // byte. "\040" gives 0, 32 and 0, so a space. Anything else is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

namespace {

// The fields of one mountinfo line: id parent major:minor root mountpoint options
// [optional...] - fstype source superoptions. False for a line that is not one.
bool ReadMountLine(const std::string& line, std::vector<std::string>* parts, MountEntry* entry) {
  std::istringstream fields(line);
  std::string part;
  parts->clear();
  while (fields >> part) parts->push_back(part);
  // Six fixed fields, the separator, the type and the source make nine; super options may be
  // absent.
  if (parts->size() < 9) return false;
  // The optional fields vary in number, so the separator is searched for from index 6 on, past a
  // mount point that is itself "-". The bound guarantees that type and source follow it.
  for (size_t i = 6; i + 2 < parts->size(); ++i) {
    if ((*parts)[i] == "-") {
      entry->mountPoint = UnescapeMountField((*parts)[4]);
      entry->fsType = UnescapeMountField((*parts)[i + 1]);
      entry->source = UnescapeMountField((*parts)[i + 2]);
      entry->superOptions = i + 3 < parts->size() ? UnescapeMountField((*parts)[i + 3]) : std::string();
      return true;
    }
  }
  return false;
}

// Compares whole comma-separated items, so "cpu" is not found in "rw,cpuacct".
bool HasOption(const std::string& options, const std::string& option) {
  size_t at = 0;
  while (at <= options.size()) {
    size_t end = options.find(',', at);
    if (end == std::string::npos) end = options.size();
    if (options.compare(at, end - at, option) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool FindMount(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor, MountEntry* entry) {
  std::istringstream lines(mountinfo);
  std::string line;
  const std::string device = std::to_string(major) + ":" + std::to_string(minor);
  std::vector<std::string> parts;
  MountEntry found;
  while (std::getline(lines, line)) {
    if (!ReadMountLine(line, &parts, &found)) continue;
    // Ids and devices are compared as text, so a mountId other than 0 makes the device irrelevant.
    if (mountId != 0 ? parts[0] == std::to_string(mountId) : parts[2] == device) {
      *entry = found;
      return true;
    }
  }
  return false;
}

bool FindMountOfType(const std::string& mountinfo, const std::string& fsType, const std::string& superOption,
                     MountEntry* entry) {
  std::istringstream lines(mountinfo);
  std::string line;
  std::vector<std::string> parts;
  MountEntry found;
  while (std::getline(lines, line)) {
    if (!ReadMountLine(line, &parts, &found)) continue;
    if (found.fsType == fsType && (superOption.empty() || HasOption(found.superOptions, superOption))) {
      *entry = found;
      return true;
    }
  }
  return false;
}

bool FindMountSource(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor,
                     std::string* source) {
  MountEntry entry;
  if (!FindMount(mountinfo, mountId, major, minor, &entry)) return false;
  *source = entry.source;
  return true;
}
