#include "app/command_line.h"

#include <climits>
#include <cwchar>
#include <memory>
#include <string>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "walk/join_path.h"
#include "walk/options.h"

DWORD appFlags = 0;
std::wstring exportPath;

namespace {

// The first guess for the program's file name; a longer one doubles it up to kPathCapacity.
constexpr DWORD kModuleNameGuess = MAX_PATH;

// The depth of -s:<n>: decimal, leading blanks and a sign allowed, digits up to the first
// other character, no digits give 0, clamped to the 32-bit range.
LONG ParseDepth(const wchar_t* text) {
  long long value = wcstoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<LONG>(value);
}

enum class Option { None, NoRecursion, Quiet, Abort, Subtotals, Reparse, HardLinks, AllHardLinks, Compressed,
                    Sparse, Streams, WaitForKey, Usage, Export, Version };

// The option table, tested in this order; s: and o: are the prefix entries.
Option FindOption(const wchar_t* word) {
  struct Entry {
    const wchar_t* word;
    Option option;
  };
  static const Entry kTable[] = {
      {L"n", Option::NoRecursion}, {L"q", Option::Quiet},       {L"x", Option::Abort},
      {L"s:", Option::Subtotals},  {L"j", Option::Reparse},     {L"l", Option::HardLinks},
      {L"la", Option::AllHardLinks}, {L"c", Option::Compressed}, {L"p", Option::Sparse},
      {L"a", Option::Streams},     {L"w", Option::WaitForKey},  {L"?", Option::Usage},
      {L"h", Option::Usage},       {L"o:", Option::Export},     {L"-help", Option::Usage},
      {L"-version", Option::Version},
  };
  for (const Entry& entry : kTable) {
    const bool isPrefix = entry.option == Option::Subtotals || entry.option == Option::Export;
    bool matches = isPrefix ? wcsncmp(word, entry.word, 2) == 0 : wcscmp(word, entry.word) == 0;
    if (matches) return entry.option;
  }
  return Option::None;
}

void ApplyOption(Option option, const wchar_t* word, FolderSizeCalculator* calculator) {
  switch (option) {
    case Option::NoRecursion: calculator->flags |= OPT_NO_RECURSION; break;
    case Option::Quiet: calculator->flags &= ~(OPT_REPORT_ERRORS | OPT_ABORT_ON_ERROR); break;
    case Option::Abort: calculator->flags |= OPT_REPORT_ERRORS | OPT_ABORT_ON_ERROR; break;
    case Option::Subtotals: calculator->subtotalDepth = ParseDepth(word + 2); break;
    case Option::Reparse: calculator->flags |= OPT_LOG_REPARSE; break;
    case Option::HardLinks: calculator->flags |= OPT_LOG_HARDLINKS; break;
    case Option::AllHardLinks: calculator->flags |= OPT_LOG_ALL_HARDLINKS; break;
    case Option::Compressed: calculator->flags |= OPT_LOG_COMPRESSED; break;
    case Option::Sparse: calculator->flags |= OPT_LOG_SPARSE; break;
    case Option::Streams: calculator->flags |= OPT_LOG_STREAMS; break;
    case Option::WaitForKey: appFlags |= APP_WAIT_FOR_KEY; break;
    case Option::Usage: appFlags |= APP_SHOW_USAGE; break;
    case Option::Version: appFlags |= APP_SHOW_VERSION; break;
    case Option::Export:
    case Option::None: break;
  }
}

// Where "/" also begins absolute paths, it introduces an option only when an option word follows.
bool IsSlashOption(const wchar_t* argument) {
  if (kSlashAlwaysIntroducesOption) return true;
  std::wstring word(argument + 1);
  CharLowerW(&word[0]);
  return FindOption(word.c_str()) != Option::None;
}

// The current directory, in a buffer of the size it needs.
std::wstring CurrentDirectory() {
  DWORD needed = GetCurrentDirectoryW(0, nullptr);
  std::wstring directory(needed, L'\0');
  DWORD length = needed == 0 ? 0 : GetCurrentDirectoryW(needed, &directory[0]);
  directory.resize(length < needed ? length : 0);
  return directory;
}

// The full path of a folder argument, taken against the current directory (never searched for
// along the program's or the system's folders); false when it names no existing folder.
bool QualifyFolder(const wchar_t* argument, std::wstring* qualified) {
  // An empty argument would qualify to the current directory on some systems.
  if (argument[0] == 0) return false;
  DWORD needed = GetFullPathNameW(argument, 0, nullptr, nullptr);
  if (needed == 0 || needed > kPathCapacity) return false;
  qualified->assign(needed, L'\0');
  DWORD length = GetFullPathNameW(argument, needed, &(*qualified)[0], nullptr);
  if (length == 0 || length >= needed) return false;
  qualified->resize(length);
  if (!IsRootFolder(qualified->c_str())) {
    PathRemoveBackslashW(&(*qualified)[0]);
    qualified->resize(wcslen(qualified->c_str()));
  }
  // Checked and walked in the form that passes MAX_PATH, as the walk's own long paths are.
  *qualified = LongPathForm(*qualified);
  return PathIsDirectoryW(qualified->c_str()) != FALSE;
}

// The program's file path; GetModuleFileNameW cuts a name that does not fit and then fills
// the whole buffer, so the buffer grows until the name ends inside it.
std::wstring ModuleFileName() {
  for (DWORD capacity = kModuleNameGuess;; capacity *= 2) {
    if (capacity > kPathCapacity) capacity = kPathCapacity;
    std::wstring name(capacity, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, &name[0], capacity);
    if (length < capacity || capacity == kPathCapacity) {
      name.resize(wcslen(name.c_str()));
      return name;
    }
  }
}

}  // namespace

int ParseCommandLine(int argc, wchar_t** argv, FolderSizeCalculator* calculator) {
  const std::wstring currentDirectory = CurrentDirectory();
  std::wstring qualified;

  bool folderGiven = false;
  for (int i = 1; i < argc; ++i) {
    wchar_t* argument = argv[i];
    if (argument[0] == L'-' || (argument[0] == L'/' && IsSlashOption(argument))) {
      // The file name of -o: as typed, before the option word is lower-cased.
      const std::wstring typed(argument);
      CharLowerW(argument + 1);
      Option option = FindOption(argument + 1);
      if (option == Option::None || (option == Option::Export && typed.size() <= 3)) {
        PrintConsole(L"Syntaxfehler\n");
        return 1;
      }
      if (option == Option::Export) exportPath = typed.substr(3);
      ApplyOption(option, argument + 1, calculator);
      continue;
    }
    if (!QualifyFolder(argument, &qualified)) {
      PrintError(FormatErrorLine(L"*** Fehler: %s ist kein gültiges Verzeichnis.\n", argument).c_str());
      return 2;
    }
    calculator->AddRoot(qualified.c_str());
    folderGiven = true;
  }
  if (!folderGiven) calculator->AddRoot(currentDirectory.c_str());
  return 0;
}

void PrintUsage() {
  std::wstring name = ModuleFileName();
  PathStripPathW(&name[0]);
  PathRemoveExtensionW(&name[0]);
  const wchar_t* program = name.c_str();

  PrintConsole(FormatLine(L"%s [-n] [-q|-x] [-s:<n>] [-j] [-l[a]] [-c] [-p] [-a] [Pfad [...]]\n", program).c_str());
  // Where the shell may expand -? to a file's name, -h comes first.
  PrintConsole(FormatLine(kQuestionMarkIsPattern ? L"%s <-h|-?>\n\n" : L"%s <-?|-h>\n\n", program).c_str());
  PrintConsole(L"  [-n]     Ohne Rekursion\n");
  PrintConsole(L"  [-q]     Zugriffsfehler nicht protokollieren\n");
  PrintConsole(L"  [-x]     Bei Zugriffsfehler abbrechen\n");
  PrintConsole(L"  [-s:<n>] Zwischensummen für Ordner bis Tiefe n anzeigen\n");
  PrintConsole(L"  [-j]     Junctions (Reparse Points) protokollieren\n");
  PrintConsole(L"  [-l]     Durch Hardlinks mehrfach gezählte Dateien protokollieren\n");
  PrintConsole(L"  [-la]    Alle Hardlinks protokollieren\n");
  PrintConsole(L"  [-c]     Komprimierte Dateien protokollieren\n");
  PrintConsole(L"  [-p]     Sparse Files protokollieren\n");
  PrintConsole(L"  [-a]     Alternate Data Streams protokollieren\n");
  PrintConsole(L"  [-o:<Datei>] Ergebnis als JSON für ncdu -f und gdu -f in Datei schreiben\n");
  PrintConsole(L"  [Pfad]   Der/die zu durchsuchende(n) Ordner. Ist keiner angegeben, wird das\n");
  PrintConsole(L"           aktuelle Verzeichnis durchsucht.\n");
  PrintConsole(kQuestionMarkIsPattern ? L"  -h | -?  Diese Hinweise anzeigen\n" : L"  -? | -h  Diese Hinweise anzeigen\n");
  PrintConsole(L"  --help   Diese Hinweise anzeigen, wie -h\n");
  PrintConsole(L"  --version Version und Lizenz anzeigen\n");
}

void PrintVersion() { PrintConsole(L"Lizenz: MIT\n"); }
