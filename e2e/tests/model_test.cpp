// The drive against a model: seeded operation sequences run on the drive and on a local folder at once, compared
// at every step, and the service's storage compared with the folder at checkpoints. Threading: the test thread,
// but the drive's calls run on a caller thread of their own so that a call the drive never answers is reported.
#include <dirent.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>

#include "DriveFixture.h"

namespace skybin_e2e {
namespace {

// What the drive does differently from a local disk, as README's table "What the drive does and does not do"
// states it: the model allows these and nothing more. Keep this table in step with README's.
struct Allowance {
  const char* m_pszWhat;   // the row of README's table
  const char* m_pszModel;  // what the model does about it
};
const Allowance kAllowances[] = {
    {"names",
     "matched without regard to ASCII letter case and kept as first written: each path component resolves against "
     "its folder in the model without regard to case; a rename between two spellings of one item gives it the new "
     "spelling"},
    {"uploads",
     "at the last close: the service is compared only at checkpoints, once every handle is closed and "
     "`skybinctl sync` has settled the uploads"},
    {"uploads (fsync)",
     "fsync waits for the upload: after fsync of a handle open for writing the service holds the "
     "file's bytes, when the file still has a name"},
    {"open files",
     "an open file cannot be renamed: a rename whose source or target is an open file, or a folder holding one "
     "(also one removed while open), may fail with EBUSY and then changes nothing; nor removed through another "
     "spelling than one it is open under: such an unlink may fail with EBUSY; fstat of a folder removed while "
     "open, or renamed while open (itself or a folder above it) onto itself under another spelling or through "
     "another spelling than it was opened under, may fail with ESTALE or ENOENT (the latter also with EIO once a "
     "file takes its old name), and fstat of a file removed while open with ESTALE once its folder is removed "
     "too"},
    {"names that meet in the cache",
     "an item whose path with dots for its folder separators is another existing item's without regard to case "
     "(`d/e.x.txt` beside `d/e/x.txt`) may not be made: such a create, mkdir or rename (of a folder: of it or of any "
     "item below it) fails with EBUSY and changes nothing"},
    {"names (a rename wrong in two ways)",
     "a rename of an item to a path below itself, or onto a folder above it, spelled otherwise, may fail with "
     "ENOTDIR or EISDIR (what the kernel sees of the target) instead of EINVAL or ENOTEMPTY"},
    {"times, modes, owners, link counts", "not compared"},
};

constexpr int kHandles = 4;  // handles open at once
// The normal suite's seeds and steps; SKYBIN_MODEL_SEEDS and SKYBIN_MODEL_STEPS override them.
constexpr unsigned kSuiteSeeds[] = {1, 3, 4, 5, 6, 7, 8, 9};
constexpr int kSuiteSteps = 400;
constexpr int kCheckpointEvery = 100;  // steps between comparisons with the service
constexpr size_t kReproSteps = 30;     // steps shown before a divergence
constexpr size_t kKeptSteps = 200000;  // steps kept for SKYBIN_E2E_KEEP
// A seed of the normal suite stops its sequence after this (then its final checkpoint) so that the test ends
// well within CTest's limit of 300 s and stops what it started itself; SKYBIN_MODEL_MINUTES bounds other runs.
constexpr auto kSuiteSequenceLimit = seconds(150);
constexpr auto kLongestSequence = seconds(6 * 3600);
// The drive answers within its request deadline (60 s) even when the service stalls; the service runs on
// loopback here, so a call still running after this is a hang.
constexpr auto kCallLimit = seconds(30);
// Bounds of a walk: the generated trees stay far below them.
constexpr size_t kMostItems = 20000;
constexpr int kDeepestWalk = 12;
constexpr size_t kLongestRead = 16u << 20;
constexpr unsigned kNoSeeds = ~0u;     // SKYBIN_MODEL_SEEDS was not understood
constexpr unsigned kReplay = ~0u - 1;  // SKYBIN_MODEL_REPLAY names a file of steps to run instead of seeds

// The most names below the test folder on a path a rename makes (new names go at most three deep).
constexpr long kDeepestPath = 5;
// Few names, so that steps meet each other's items often; "e.x.txt" beside folder "e" holding "x.txt".
const char* const kNames[] = {"a", "B", "c.txt", "e", "x.txt", "e.x.txt", "Mixed.Bin"};
const int kOpenFlags[] = {O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_CREAT};
// Bytes written by step N: byte i is kPattern[(7 * N + i) % 61], so bytes at a wrong offset or from another
// step show.
const char kPattern[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY";
static_assert(sizeof kPattern == 62);

std::string Pattern(int number, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = kPattern[(7 * static_cast<size_t>(number) + i) % 61];
  return bytes;
}

std::string ErrorName(int error) {
  const char* name = strerrorname_np(error);
  return name ? name : "errno " + std::to_string(error);
}

// ---- Run-wide settings ----

Clock::time_point RunStart() {
  static const Clock::time_point start = Clock::now();
  return start;
}

// "1-50", "7,9" or a mix; false when text is not such a list.
bool ParseSeeds(const std::string& text, std::vector<unsigned>* seeds) {
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    size_t dash = part.find('-');
    std::string first = part.substr(0, dash), last = dash == std::string::npos ? first : part.substr(dash + 1);
    for (const std::string& number : {first, last})
      if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned from = static_cast<unsigned>(std::stoul(first)), to = static_cast<unsigned>(std::stoul(last));
    if (to < from || to - from > 1000000 || seeds->size() > 1000000) return false;
    for (unsigned seed = from; seed <= to; ++seed) seeds->push_back(seed);
  }
  return !seeds->empty();
}

std::vector<unsigned> SeedsToRun() {
  RunStart();
  if (std::getenv("SKYBIN_MODEL_REPLAY")) return {kReplay};
  const char* text = std::getenv("SKYBIN_MODEL_SEEDS");
  if (!text) return std::vector<unsigned>(std::begin(kSuiteSeeds), std::end(kSuiteSeeds));
  std::vector<unsigned> seeds;
  return ParseSeeds(text, &seeds) ? seeds : std::vector<unsigned>{kNoSeeds};
}

// SKYBIN_MODEL_STEPS, else the suite's count; 0 when it is not a number of steps.
int StepsToRun() {
  const char* text = std::getenv("SKYBIN_MODEL_STEPS");
  if (!text) return kSuiteSteps;
  std::string steps = text;
  if (steps.empty() || steps.size() > 7 || steps.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(steps);
}

// SKYBIN_MODEL_LINK: how the service's replies reach the drive. Unset: straight. "closing": every reply without
// its length, ended by the close of the connection. "slow:MS": every reply held back MS milliseconds. False when
// it is none of these.
bool LinkPlan(skybin_test::FaultPlan* plan) {
  *plan = skybin_test::FaultPlan();
  const char* link = std::getenv("SKYBIN_MODEL_LINK");
  if (link == nullptr || *link == '\0') return true;
  const std::string text = link;
  if (text == "closing") {
    plan->kind = skybin_test::Fault::kCloseDelimited;
    return true;
  }
  if (text.rfind("slow:", 0) != 0) return false;
  char* end = nullptr;
  long ms = std::strtol(text.c_str() + 5, &end, 10);
  if (end == text.c_str() + 5 || *end != '\0' || ms < 1 || ms > 10000) return false;
  plan->kind = skybin_test::Fault::kStall;
  plan->stall = std::chrono::milliseconds(ms);
  return true;
}

// The end of the whole run (SKYBIN_MODEL_MINUTES from the start of the program), or none.
bool RunDeadline(Clock::time_point* deadline, bool* valid) {
  *valid = true;
  const char* text = std::getenv("SKYBIN_MODEL_MINUTES");
  if (!text) return false;
  char* end = nullptr;
  double minutes = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(minutes > 0) || minutes > 100000) {
    *valid = false;
    return false;
  }
  *deadline = RunStart() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  return true;
}

// ---- Paths ----

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream stream(path);
  std::string part;
  while (std::getline(stream, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string LastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The model's spelling of path (relative to top): a component equal without regard to ASCII case to an entry of
// its folder is that entry; the others stay as given.
std::string Resolve(const std::string& top, const std::string& path) {
  std::string resolved;
  bool folderExists = true;
  for (const std::string& component : Components(path)) {
    std::string chosen = component;
    if (folderExists) {
      folderExists = false;
      if (DIR* dir = opendir((top + "/" + resolved).c_str())) {
        while (dirent* entry = readdir(dir)) {
          if (SameIgnoringCase(entry->d_name, component)) {
            chosen = entry->d_name;
            folderExists = true;
            break;
          }
        }
        closedir(dir);
      }
    }
    resolved += (resolved.empty() ? "" : "/") + chosen;
  }
  return resolved;
}

// ---- Trees ----

struct Node {
  char m_cType = 'f';     // 'f' file, 'd' folder, 'o' anything else
  long long m_nSize = 0;  // of a file
  ino_t m_inode = 0;
  std::string m_sBytes;  // of a file, when the walk read them
};
typedef std::map<std::string, Node> Tree;  // by path relative to the walk's top

// Reads a whole file (at most kLongestRead bytes): 0, or the errno of the failed call.
int ReadWhole(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  bytes->clear();
  char buffer[65536];
  int error = 0;
  while (bytes->size() < kLongestRead) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) error = errno;
    if (got <= 0) break;
    bytes->append(buffer, static_cast<size_t>(got));
  }
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks the tree below top, reading the files' bytes when withBytes. Returns what could not be read, or "".
std::string Walk(const std::string& top, bool withBytes, Tree* tree) {
  std::vector<std::pair<std::string, int>> folders = {{std::string(), 0}};
  while (!folders.empty()) {
    const auto [relative, depth] = folders.back();
    folders.pop_back();
    const std::string host = relative.empty() ? top : top + "/" + relative;
    DIR* dir = opendir(host.c_str());
    if (!dir) return (relative.empty() ? "." : relative) + ": opendir: " + ErrorName(errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      if (names.size() + tree->size() > kMostItems) break;
    }
    int listError = errno;
    closedir(dir);
    if (listError != 0) return (relative.empty() ? "." : relative) + ": readdir: " + ErrorName(listError);
    if (names.size() + tree->size() > kMostItems) return "more than " + std::to_string(kMostItems) + " items";
    for (const std::string& name : names) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat st;
      if (lstat((top + "/" + path).c_str(), &st) != 0) return path + ": listed, but stat gives " + ErrorName(errno);
      Node node;
      node.m_inode = st.st_ino;
      if (S_ISDIR(st.st_mode)) {
        node.m_cType = 'd';
        if (depth >= kDeepestWalk) return path + ": deeper than " + std::to_string(kDeepestWalk) + " folders";
        folders.emplace_back(path, depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        node.m_nSize = st.st_size;
        if (withBytes) {
          int error = ReadWhole(top + "/" + path, &node.m_sBytes);
          if (error != 0) return path + ": read: " + ErrorName(error);
        }
      } else {
        node.m_cType = 'o';
      }
      (*tree)[path] = node;
    }
  }
  return std::string();
}

std::string Describe(const Node& node) {
  if (node.m_cType == 'd') return "a folder";
  if (node.m_cType == 'o') return "a special file";
  return "a file of " + std::to_string(node.m_sBytes.size()) + " bytes";
}

// Where two byte strings first differ.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return "first difference at byte " + std::to_string(at);
}

// The items of actual (on the service or the drive, named by where) that differ from the model's; "" when none.
std::string TreeDifference(const Tree& model, const Tree& actual, const std::string& where) {
  std::vector<std::string> lines;
  for (const auto& [path, node] : model) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      lines.push_back(path + ": " + Describe(node) + " in the model, missing on " + where);
    } else if (found->second.m_cType != node.m_cType || found->second.m_sBytes != node.m_sBytes) {
      std::string line =
          path + ": " + Describe(found->second) + " on " + where + ", " + Describe(node) + " in the model";
      if (found->second.m_cType == 'f' && node.m_cType == 'f')
        line += " (" + FirstDifference(node.m_sBytes, found->second.m_sBytes) + ")";
      lines.push_back(line);
    }
  }
  for (const auto& [path, node] : actual)
    if (!model.count(path)) lines.push_back(path + ": " + Describe(node) + " on " + where + ", not in the model");
  std::string text;
  for (size_t i = 0; i < lines.size() && i < 12; ++i) text += "    " + lines[i] + "\n";
  if (lines.size() > 12) text += "    ... and " + std::to_string(lines.size() - 12) + " more\n";
  return text;
}

// ---- Steps ----

enum class Kind {
  kCreate,     // open O_CREAT|O_WRONLY|O_TRUNC, write, close
  kAppend,     // open O_CREAT|O_WRONLY|O_APPEND, write, close (the shell's >>)
  kOpen,       // a handle
  kPwrite,     // through a handle
  kPread,      // through a handle
  kFtruncate,  // through a handle
  kTruncate,   // by path
  kFsync,
  kFstat,
  kClose,
  kRename,
  kMkdir,
  kRmdir,
  kUnlink,
  kStat,
  kList,  // readdir: the set of names
  kCat,   // open, read to the end, close
};

struct Step {
  Kind m_kind = Kind::kStat;
  int m_nNumber = 0;        // step number: the bytes written are Pattern(number, length)
  int m_nHandle = -1;       // slot of the handle used or opened
  int m_nFlags = 0;         // of an open
  long long m_nOffset = 0;  // of a pwrite or pread; the new length of a truncate
  size_t m_nLength = 0;     // bytes written or asked for
  std::string m_sPath;      // relative to the drive's top, spelled as the step spells it
  std::string m_sTarget;    // of a rename
};

bool UsesHandle(Kind kind) {
  return kind == Kind::kPwrite || kind == Kind::kPread || kind == Kind::kFtruncate || kind == Kind::kFsync ||
         kind == Kind::kFstat || kind == Kind::kClose;
}

std::string FlagsText(int flags) {
  std::string text = (flags & O_ACCMODE) == O_RDONLY   ? "O_RDONLY"
                     : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                       : "O_RDWR";
  if (flags & O_APPEND) text += "|O_APPEND";
  if (flags & O_CREAT) text += "|O_CREAT";
  return text;
}

// The step as a shell-like line of a repro.
std::string Describe(const Step& step) {
  const std::string handle = "h" + std::to_string(step.m_nHandle + 1);
  const std::string length = " len=" + std::to_string(step.m_nLength);
  switch (step.m_kind) {
    case Kind::kCreate:
      return "create " + step.m_sPath + length;
    case Kind::kAppend:
      return "append " + step.m_sPath + length;
    case Kind::kOpen:
      return "open " + handle + " " + step.m_sPath + " " + FlagsText(step.m_nFlags);
    case Kind::kPwrite:
      return "pwrite " + handle + " off=" + std::to_string(step.m_nOffset) + length;
    case Kind::kPread:
      return "pread " + handle + " off=" + std::to_string(step.m_nOffset) + length;
    case Kind::kFtruncate:
      return "ftruncate " + handle + " " + std::to_string(step.m_nOffset);
    case Kind::kTruncate:
      return "truncate " + step.m_sPath + " " + std::to_string(step.m_nOffset);
    case Kind::kFsync:
      return "fsync " + handle;
    case Kind::kFstat:
      return "fstat " + handle;
    case Kind::kClose:
      return "close " + handle;
    case Kind::kRename:
      return "rename " + step.m_sPath + " " + step.m_sTarget;
    case Kind::kMkdir:
      return "mkdir " + step.m_sPath;
    case Kind::kRmdir:
      return "rmdir " + step.m_sPath;
    case Kind::kUnlink:
      return "unlink " + step.m_sPath;
    case Kind::kStat:
      return "stat " + step.m_sPath;
    case Kind::kList:
      return "ls " + step.m_sPath;
    case Kind::kCat:
      return "cat " + step.m_sPath;
  }
  return "?";
}

// A repro line as Describe writes it, with or without the step number before it and the outcome after '#', as
// a step (its number the line's, else number). False when the line is not a step; "checkpoint" is none either
// and sets *checkpoint.
bool ParseStep(const std::string& line, int number, Step* step, bool* checkpoint) {
  std::istringstream words(line.substr(0, line.find_first_of("#<")));
  std::vector<std::string> parts;
  for (std::string word; words >> word;) parts.push_back(word);
  if (!parts.empty() && parts[0].find_first_not_of("0123456789") == std::string::npos && parts[0].size() < 9) {
    number = std::stoi(parts[0]);
    parts.erase(parts.begin());
  }
  *checkpoint = parts.size() == 1 && parts[0] == "checkpoint";
  if (parts.empty() || *checkpoint) return false;
  static const std::pair<const char*, Kind> kWords[] = {
      {"create", Kind::kCreate},     {"append", Kind::kAppend}, {"open", Kind::kOpen},
      {"pwrite", Kind::kPwrite},     {"pread", Kind::kPread},   {"ftruncate", Kind::kFtruncate},
      {"truncate", Kind::kTruncate}, {"fsync", Kind::kFsync},   {"fstat", Kind::kFstat},
      {"close", Kind::kClose},       {"rename", Kind::kRename}, {"mkdir", Kind::kMkdir},
      {"rmdir", Kind::kRmdir},       {"unlink", Kind::kUnlink}, {"stat", Kind::kStat},
      {"ls", Kind::kList},           {"cat", Kind::kCat}};
  auto word = std::find_if(std::begin(kWords), std::end(kWords), [&](const auto& w) { return parts[0] == w.first; });
  if (word == std::end(kWords)) return false;
  *step = Step();
  step->m_kind = word->second;
  step->m_nNumber = number;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    auto value = [&part](const char* key, auto* field) {
      const size_t length = std::strlen(key);
      if (part.compare(0, length, key) != 0 || part.size() == length ||
          part.find_first_not_of("0123456789", length) != std::string::npos || part.size() > length + 12)
        return false;
      *field = static_cast<std::remove_pointer_t<decltype(field)>>(std::stoll(part.substr(length)));
      return true;
    };
    if (part.size() == 2 && part[0] == 'h' && part[1] >= '1' && part[1] < '1' + kHandles) {
      step->m_nHandle = part[1] - '1';
    } else if (value("off=", &step->m_nOffset) || value("len=", &step->m_nLength)) {
    } else if (part.compare(0, 2, "O_") == 0) {
      std::stringstream names(part);
      for (std::string name; std::getline(names, name, '|');) {
        if (name == "O_RDWR")
          step->m_nFlags |= O_RDWR;
        else if (name == "O_WRONLY")
          step->m_nFlags |= O_WRONLY;
        else if (name == "O_APPEND")
          step->m_nFlags |= O_APPEND;
        else if (name == "O_CREAT")
          step->m_nFlags |= O_CREAT;
        else if (name != "O_RDONLY")
          return false;
      }
    } else if ((step->m_kind == Kind::kFtruncate || step->m_kind == Kind::kTruncate) &&
               part.find_first_not_of("0123456789") == std::string::npos && part.size() < 13) {
      step->m_nOffset = std::stoll(part);
    } else if (step->m_sPath.empty()) {
      step->m_sPath = part;
    } else if (step->m_kind == Kind::kRename && step->m_sTarget.empty()) {
      step->m_sTarget = part;
    } else {
      return false;
    }
  }
  return UsesHandle(step->m_kind) || step->m_kind == Kind::kOpen ? step->m_nHandle >= 0 : !step->m_sPath.empty();
}

// What one side answered to a step.
struct Result {
  int m_nError = 0;                  // errno, 0 on success
  long long m_nValue = -1;           // bytes moved, or a file's size (-1 for a folder)
  char m_cType = 0;                  // of stat and fstat: 'f', 'd' or 'o'
  std::string m_sBytes;              // read
  std::vector<std::string> m_names;  // listed, sorted
  bool m_bListed = false;            // m_names holds a listing
};

std::string Describe(const Result& result) {
  if (result.m_nError != 0) return ErrorName(result.m_nError);
  std::string text = "ok";
  if (result.m_cType == 'd') text += " folder";
  if (result.m_cType == 'o') text += " special file";
  if (result.m_cType == 'f') text += " file";
  if (result.m_nValue >= 0) text += " " + std::to_string(result.m_nValue);
  if (result.m_bListed) {
    text += " [";
    for (size_t i = 0; i < result.m_names.size(); ++i) text += (i ? " " : "") + result.m_names[i];
    text += "]";
  }
  return text;
}

// How the drive's result differs from the model's; "" when it does not. POSIX lets rmdir and rename onto a
// folder that is not empty fail with either ENOTEMPTY or EEXIST.
std::string Difference(const Result& model, const Result& drive) {
  auto errorClass = [](int error) { return error == EEXIST ? ENOTEMPTY : error; };
  if (errorClass(model.m_nError) != errorClass(drive.m_nError) || model.m_nValue != drive.m_nValue ||
      model.m_cType != drive.m_cType || model.m_names != drive.m_names)
    return "results differ";
  if (model.m_sBytes != drive.m_sBytes)
    return "the bytes read differ (" + FirstDifference(model.m_sBytes, drive.m_sBytes) + ")";
  return std::string();
}

typedef std::array<int, kHandles> Handles;  // descriptors by slot, -1 when free

// Runs step on one side: path and target are host paths (the drive's as the step spells them, the model's
// resolved). A handle opened goes into its slot; a handle closed leaves it, even when close fails.
Result Apply(Handles& handles, const Step& step, const std::string& path, const std::string& target) {
  Result result;
  int unused = -1;
  int& fd = step.m_nHandle >= 0 ? handles[static_cast<size_t>(step.m_nHandle)] : unused;
  auto failed = [&result] {
    result.m_nError = errno;
    return result;
  };
  struct stat st;
  auto typeOf = [&result, &st] {
    result.m_cType = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : 'o';
    result.m_nValue = result.m_cType == 'f' ? st.st_size : -1;
    return result;
  };
  switch (step.m_kind) {
    case Kind::kCreate:
    case Kind::kAppend: {
      int flags = O_CREAT | O_WRONLY | O_CLOEXEC | (step.m_kind == Kind::kCreate ? O_TRUNC : O_APPEND);
      int file = open(path.c_str(), flags, 0644);
      if (file < 0) return failed();
      const std::string bytes = Pattern(step.m_nNumber, step.m_nLength);
      ssize_t written = write(file, bytes.data(), bytes.size());
      result.m_nError = written < 0 ? errno : 0;
      result.m_nValue = written;
      if (close(file) != 0 && result.m_nError == 0) result.m_nError = errno;
      return result;
    }
    case Kind::kOpen:
      fd = open(path.c_str(), step.m_nFlags | O_CLOEXEC, 0644);
      return fd < 0 ? failed() : result;
    case Kind::kPwrite: {
      const std::string bytes = Pattern(step.m_nNumber, step.m_nLength);
      result.m_nValue = pwrite(fd, bytes.data(), bytes.size(), step.m_nOffset);
      return result.m_nValue < 0 ? failed() : result;
    }
    case Kind::kPread: {
      std::string bytes(step.m_nLength, '\0');
      result.m_nValue = pread(fd, bytes.data(), bytes.size(), step.m_nOffset);
      if (result.m_nValue < 0) return failed();
      result.m_sBytes = bytes.substr(0, static_cast<size_t>(result.m_nValue));
      return result;
    }
    case Kind::kFtruncate:
      return ftruncate(fd, step.m_nOffset) != 0 ? failed() : result;
    case Kind::kTruncate:
      return truncate(path.c_str(), step.m_nOffset) != 0 ? failed() : result;
    case Kind::kFsync:
      return fsync(fd) != 0 ? failed() : result;
    case Kind::kFstat:
      return fstat(fd, &st) != 0 ? failed() : typeOf();
    case Kind::kClose: {
      int closed = close(fd);
      fd = -1;
      return closed != 0 ? failed() : result;
    }
    case Kind::kRename:
      return rename(path.c_str(), target.c_str()) != 0 ? failed() : result;
    case Kind::kMkdir:
      return mkdir(path.c_str(), 0755) != 0 ? failed() : result;
    case Kind::kRmdir:
      return rmdir(path.c_str()) != 0 ? failed() : result;
    case Kind::kUnlink:
      return unlink(path.c_str()) != 0 ? failed() : result;
    case Kind::kStat:
      return stat(path.c_str(), &st) != 0 ? failed() : typeOf();
    case Kind::kList: {
      DIR* dir = opendir(path.c_str());
      if (!dir) return failed();
      result.m_bListed = true;
      errno = 0;
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") result.m_names.push_back(name);
        if (result.m_names.size() > kMostItems) break;
      }
      result.m_nError = errno;
      closedir(dir);
      std::sort(result.m_names.begin(), result.m_names.end());
      return result;
    }
    case Kind::kCat:
      result.m_nError = ReadWhole(path, &result.m_sBytes);
      if (result.m_nError == 0) result.m_nValue = static_cast<long long>(result.m_sBytes.size());
      return result;
  }
  return result;
}

// ---- The generator ----

struct Item {
  std::string m_sPath;  // relative to the drive's top, as the model spells it
  bool m_bFolder = false;
  long long m_nSize = 0;
};

enum class Want { kFile, kFolder, kAny };

// Weighted random steps over the model's items and a few names, seeded; the same seed and the same answers give
// the same sequence. With oneSpelling, every path is spelled as the model holds it (a rename that changes only
// the case still happens), so that a run can look past faults of other spellings.
class Generator {
 public:
  Generator(unsigned seed, bool oneSpelling) : m_random(seed), m_bOneSpelling(oneSpelling) {}

  // The next step. items: what the model holds below its test folder; sizes: the size of each open handle's
  // file by slot (0 for a folder), -1 for a free slot.
  Step Next(int number, const std::vector<Item>& items, const std::array<long long, kHandles>& sizes) {
    static const std::pair<Kind, int> kWeights[] = {
        {Kind::kCreate, 9},    {Kind::kAppend, 3},   {Kind::kOpen, 8},  {Kind::kPwrite, 12}, {Kind::kPread, 8},
        {Kind::kFtruncate, 3}, {Kind::kTruncate, 3}, {Kind::kFsync, 3}, {Kind::kFstat, 4},   {Kind::kClose, 6},
        {Kind::kRename, 12},   {Kind::kMkdir, 6},    {Kind::kRmdir, 4}, {Kind::kUnlink, 5},  {Kind::kStat, 5},
        {Kind::kList, 4},      {Kind::kCat, 5}};
    int total = 0;
    for (const auto& weight : kWeights) total += weight.second;
    int roll = Below(total);
    Step step;
    step.m_nNumber = number;
    for (const auto& weight : kWeights) {
      step.m_kind = weight.first;
      if ((roll -= weight.second) < 0) break;
    }
    std::vector<int> open, free;
    for (int slot = 0; slot < kHandles; ++slot) (sizes[static_cast<size_t>(slot)] >= 0 ? open : free).push_back(slot);
    if (UsesHandle(step.m_kind) && open.empty()) step.m_kind = Kind::kOpen;
    if (step.m_kind == Kind::kOpen && free.empty()) step.m_kind = Kind::kClose;
    if (UsesHandle(step.m_kind)) step.m_nHandle = open[static_cast<size_t>(Below(static_cast<int>(open.size())))];
    const long long size = step.m_nHandle >= 0 ? sizes[static_cast<size_t>(step.m_nHandle)] : 0;
    const Item* chosen = nullptr;
    switch (step.m_kind) {
      case Kind::kCreate:
      case Kind::kAppend:
        step.m_sPath = PathOf(items, Want::kFile);
        step.m_nLength = Length();
        break;
      case Kind::kOpen:
        step.m_nHandle = free[static_cast<size_t>(Below(static_cast<int>(free.size())))];
        step.m_sPath = PathOf(items, Want::kFile);
        step.m_nFlags = kOpenFlags[Below(4)];
        break;
      case Kind::kPwrite:
        step.m_nOffset = Chance(30) ? size : Chance(70) ? Below(size + 1) : size + 1 + Below(8192);
        step.m_nLength = Length();
        break;
      case Kind::kPread:
        step.m_nOffset = Chance(10) ? size + Below(100) : Below(size + 1);
        step.m_nLength = Length();
        break;
      case Kind::kFtruncate:
        step.m_nOffset = NewSize(size);
        break;
      case Kind::kTruncate:
        step.m_sPath = PathOf(items, Want::kFile, &chosen);
        step.m_nOffset = NewSize(chosen ? chosen->m_nSize : 0);
        break;
      case Kind::kRename:
        step.m_sPath = PathOf(items, Want::kAny, &chosen);
        step.m_sTarget = RenameTarget(items, chosen ? chosen->m_sPath : step.m_sPath);
        break;
      case Kind::kMkdir:
        step.m_sPath = Chance(25) ? PathOf(items, Want::kFolder) : Respelled(NewPath(items));
        break;
      case Kind::kRmdir:
      case Kind::kList:
        step.m_sPath = Chance(10) ? Respelled("m") : PathOf(items, Want::kFolder);
        break;
      case Kind::kUnlink:
      case Kind::kCat:
        step.m_sPath = PathOf(items, Want::kFile);
        break;
      case Kind::kStat:
        step.m_sPath = PathOf(items, Want::kAny);
        break;
      case Kind::kFsync:
      case Kind::kFstat:
      case Kind::kClose:
        break;
    }
    return step;
  }

 private:
  int Below(long long bound) {
    return bound <= 1 ? 0 : static_cast<int>(std::uniform_int_distribution<long long>(0, bound - 1)(m_random));
  }
  bool Chance(int percent) { return Below(100) < percent; }
  // Bytes of a write or read: often a few, sometimes up to 20 KiB (past the 16 KiB a buffer often holds).
  size_t Length() {
    int roll = Below(100);
    return static_cast<size_t>(roll < 15 ? Below(17) : roll < 60 ? Below(4097) : Below(20481));
  }
  long long NewSize(long long size) { return Chance(50) ? Below(size + 1) : size + Below(20000); }

  // A path of an item of the model (mostly of the kind wanted), or a new one; now and then in another spelling.
  std::string PathOf(const std::vector<Item>& items, Want want, const Item** chosen = nullptr) {
    std::vector<const Item*> fitting;
    for (const Item& item : items)
      if (want == Want::kAny || item.m_bFolder == (want == Want::kFolder)) fitting.push_back(&item);
    const Item* item = nullptr;
    int roll = Below(100);
    if (roll < 60 && !fitting.empty())
      item = fitting[static_cast<size_t>(Below(static_cast<int>(fitting.size())))];
    else if (roll < 70 && !items.empty())
      item = &items[static_cast<size_t>(Below(static_cast<int>(items.size())))];
    if (chosen) *chosen = item;
    return Respelled(item ? item->m_sPath : NewPath(items));
  }

  // A name of the pool in the test folder or one of its folders, at most three folders below it.
  std::string NewPath(const std::vector<Item>& items) {
    std::vector<std::string> parents = {"m"};
    for (const Item& item : items)
      if (item.m_bFolder && std::count(item.m_sPath.begin(), item.m_sPath.end(), '/') < 3)
        parents.push_back(item.m_sPath);
    return AsHeld(items, parents[static_cast<size_t>(Below(static_cast<int>(parents.size())))] + "/" +
                             kNames[Below(std::size(kNames))]);
  }
  // With one spelling: path as the model holds it, when it holds it.
  std::string AsHeld(const std::vector<Item>& items, const std::string& path) {
    for (const Item& item : items)
      if (m_bOneSpelling && SameIgnoringCase(item.m_sPath, path)) return item.m_sPath;
    return path;
  }

  // The rename's target for source (as the model spells it): a new name, an existing file or folder, the same
  // item, a place in a folder, or the same name in other letter case. A folder takes its items along, so a target
  // that would put them deeper than kDeepestPath is a name in the test folder instead.
  std::string RenameTarget(const std::vector<Item>& items, const std::string& source) {
    std::string target = AnyRenameTarget(items, source);
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    long height = 0;
    for (const Item& item : items)
      if (item.m_sPath.compare(0, source.size() + 1, source + "/") == 0)
        height = std::max(height, static_cast<long>(depth(item.m_sPath) - depth(source)));
    return depth(target) + height > kDeepestPath ? AsHeld(items, "m/" + LastComponent(source)) : target;
  }
  std::string AnyRenameTarget(const std::vector<Item>& items, const std::string& source) {
    std::vector<const Item*> files, folders;
    for (const Item& item : items) (item.m_bFolder ? folders : files).push_back(&item);
    auto any = [this](const std::vector<const Item*>& from) {
      return from[static_cast<size_t>(Below(static_cast<int>(from.size())))]->m_sPath;
    };
    switch (Below(6)) {
      case 0:
        return Respelled(NewPath(items));
      case 1:
        return Respelled(files.empty() ? NewPath(items) : any(files));
      case 2:
        return Respelled(source);
      case 3:
        return Respelled(folders.empty() ? NewPath(items) : any(folders));
      case 4:
        return Respelled(
            AsHeld(items, (folders.empty() ? std::string("m") : any(folders)) + "/" + LastComponent(source)));
      default:
        return ParentOf(source) + "/" + OtherCase(LastComponent(source));
    }
  }

  // path in another letter case now and then (a quarter of the time).
  std::string Respelled(const std::string& path) {
    if (m_bOneSpelling || !Chance(25)) return path;
    std::string result;
    for (const std::string& component : Components(path))
      result += (result.empty() ? "" : "/") + (Chance(50) ? OtherCase(component) : component);
    return result;
  }
  // name with the case of some of its letters changed; another spelling whenever name has a letter.
  std::string OtherCase(const std::string& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string changed = name;
      for (char& c : changed)
        if (std::isalpha(static_cast<unsigned char>(c)) && Chance(50))
          c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      if (changed != name) return changed;
    }
    return name;
  }

  std::mt19937 m_random;
  bool m_bOneSpelling;
};

// ---- The drive's calls on a thread of their own ----

// Runs one job at a time on its thread. A job still running after its limit leaves the caller stuck: the test
// stops skybind by pid, which ends the call, before Finish joins the thread.
class DriveCaller {
 public:
  DriveCaller() : m_thread([this] { Loop(); }) {}
  ~DriveCaller() { Finish(); }
  DriveCaller(const DriveCaller&) = delete;
  DriveCaller& operator=(const DriveCaller&) = delete;

  // Runs job; false when it has not ended within limit (or an earlier job never ended).
  bool Run(std::function<void()> job, Clock::duration limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStuck || m_bEnd) return false;
    m_job = std::move(job);
    m_bBusy = true;
    m_wake.notify_one();
    if (!m_done.wait_for(lock, limit, [this] { return !m_bBusy; })) m_bStuck = true;
    return !m_bStuck;
  }
  bool Stuck() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStuck;
  }
  // Ends the thread once its job (if any) has returned.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bEnd = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
      m_wake.wait(lock, [this] { return m_bBusy || m_bEnd; });
      if (!m_bBusy) return;
      std::function<void()> job = std::move(m_job);
      lock.unlock();
      job();
      lock.lock();
      m_bBusy = false;
      m_done.notify_all();
    }
  }

  std::mutex m_mutex;  // guards m_job, m_bBusy, m_bEnd, m_bStuck
  std::condition_variable m_wake, m_done;
  std::function<void()> m_job;
  bool m_bBusy = false;   // m_job is set and has not returned
  bool m_bEnd = false;    // Finish was called
  bool m_bStuck = false;  // a job outlived its limit
  std::thread m_thread;
};

// ---- The test ----

class ModelTest : public DriveTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    bool valid = true;
    m_bRunDeadline = RunDeadline(&m_runDeadline, &valid);
    if (!valid) GTEST_FAIL() << "SKYBIN_MODEL_MINUTES is not a positive number of minutes";
    if (m_bRunDeadline && Clock::now() >= m_runDeadline) GTEST_SKIP() << "SKYBIN_MODEL_MINUTES: the time is up";
    skybin_test::FaultPlan link;
    if (!LinkPlan(&link)) GTEST_FAIL() << "SKYBIN_MODEL_LINK is 'closing' or 'slow:MS' (MS from 1 to 10000)";
    m_bConnectAtSetUp = link.kind == skybin_test::Fault::kNone;
    DriveTest::SetUp();
    if (m_bConnectAtSetUp || IsSkipped() || HasFatalFailure()) return;
    // Every reply of the service reaches the drive through the proxy, changed as the link asks.
    m_proxy = std::make_unique<skybin_test::FaultProxy>(m_nPort);
    ASSERT_TRUE(m_proxy->Ok()) << m_proxy->Error();
    m_proxy->SetChooser([link](const std::string&) { return link; });
    ASSERT_NO_FATAL_FAILURE(Connect(m_proxy->HostPort()));
  }

  void TearDown() override {
    if (m_caller.Stuck()) {
      // The drive never answered a call: only the end of skybind ends it (its /dev/fuse closes).
      ADD_FAILURE() << "skybind (pid " << m_skybind.Pid() << ") is stopped by the test: a call on the drive hung";
      m_skybind.Stop(SIGTERM, seconds(20));
    } else {
      Handles* drive = &m_driveHandles;
      m_caller.Run(
          [drive] {
            for (int& fd : *drive) fd = fd >= 0 ? (close(fd), -1) : -1;
          },
          kCallLimit);
    }
    for (int& fd : m_modelHandles) fd = fd >= 0 ? (close(fd), -1) : -1;
    for (int& fd : m_modelFolders) fd = fd >= 0 ? (close(fd), -1) : -1;
    DriveTest::TearDown();
    if (m_proxy) {
      m_proxy->Stop();
      EXPECT_GT(m_proxy->Faults(), 0u) << "SKYBIN_MODEL_LINK changed no reply";
    }
    m_caller.Finish();
    for (int& fd : m_driveHandles) fd = fd >= 0 ? (close(fd), -1) : -1;
  }

  // The whole sequence of seed, or the steps of replay (repro lines) when it is given; the summary line on
  // standard output.
  void RunSequence(unsigned seed, int steps, const std::vector<std::string>* replay = nullptr) {
    m_nSeed = seed;
    m_nSteps = steps;
    m_pReplay = replay;
    m_model = m_base + "/model";
    ASSERT_EQ(mkdir(m_model.c_str(), 0755), 0);
    const auto started = Clock::now();
    Clock::time_point stopAt =
        started +
        (std::getenv("SKYBIN_MODEL_STEPS") || replay || m_bRunDeadline ? kLongestSequence : kSuiteSequenceLimit);
    if (m_bRunDeadline) stopAt = std::min(stopAt, m_runDeadline);

    const char* spellings = std::getenv("SKYBIN_MODEL_SPELLINGS");
    Generator generator(seed, spellings && std::string(spellings) == "one");
    bool same = RunStep(Step{Kind::kMkdir, 0, -1, 0, 0, 0, "m", ""});
    int number = 1, checkpoints = 0;
    bool checkpointDue = false;
    for (; same && number <= steps && Clock::now() < stopAt; ++number) {
      Step step;
      if (replay) {
        bool checkpoint = false;
        const std::string& line = (*replay)[static_cast<size_t>(number - 1)];
        if (!ParseStep(line, number, &step, &checkpoint)) {
          if (checkpoint) {
            same = Checkpoint(number);
            ++checkpoints;
          }
          checkpointDue = false;
          continue;
        }
        if (step.m_kind == Kind::kOpen && m_modelHandles[static_cast<size_t>(step.m_nHandle)] >= 0) {
          ADD_FAILURE() << "line " << number << " opens h" << step.m_nHandle + 1 << ", which is open: " << line;
          same = false;
          continue;
        }
      } else {
        std::vector<Item> items;
        std::array<long long, kHandles> sizes;
        ModelState(&items, &sizes);
        step = generator.Next(number, items, sizes);
      }
      same = RunStep(step);
      checkpointDue = true;
      if (same && !replay && number % kCheckpointEvery == 0) {
        same = Checkpoint(number);
        ++checkpoints;
        checkpointDue = false;
      }
    }
    --number;
    if (same && checkpointDue) {
      same = Checkpoint(number);
      ++checkpoints;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("[model] %s: %s after %d of %d steps, %d checkpoints, %.0f s\n",
                replay ? "replay" : ("seed " + std::to_string(seed)).c_str(), same ? "same as the model" : "DIVERGED",
                number, steps, checkpoints, elapsed);
    std::fflush(stdout);
  }

 private:
  // What the generator chooses from: the model's items below its test folder and its open handles' sizes.
  void ModelState(std::vector<Item>* items, std::array<long long, kHandles>* sizes) {
    Tree tree;
    Walk(m_model + "/m", false, &tree);
    for (const auto& [path, node] : tree) items->push_back(Item{"m/" + path, node.m_cType == 'd', node.m_nSize});
    for (size_t slot = 0; slot < kHandles; ++slot) {
      struct stat st;
      (*sizes)[slot] = m_modelHandles[slot] < 0                                        ? -1
                       : fstat(m_modelHandles[slot], &st) != 0 || !S_ISREG(st.st_mode) ? 0
                                                                                       : st.st_size;
    }
  }

  // The inodes of the model's open files that still have a name.
  std::set<ino_t> OpenModelFiles() {
    std::set<ino_t> files;
    for (int fd : m_modelHandles) {
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0) files.insert(st.st_ino);
    }
    return files;
  }

  // True when host (in the model) is an open file or a folder holding one.
  bool HoldsOpenFile(const std::string& host) {
    const std::set<ino_t> open = OpenModelFiles();
    // The folders that held files removed while open: such a file is still held by its folder on the drive.
    std::set<ino_t> holding;
    for (size_t slot = 0; slot < kHandles; ++slot) {
      struct stat file, folder;
      if (m_modelHandles[slot] >= 0 && m_modelFolders[slot] >= 0 && fstat(m_modelHandles[slot], &file) == 0 &&
          S_ISREG(file.st_mode) && file.st_nlink == 0 && fstat(m_modelFolders[slot], &folder) == 0)
        holding.insert(folder.st_ino);
    }
    struct stat st;
    if ((open.empty() && holding.empty()) || lstat(host.c_str(), &st) != 0) return false;
    if (open.count(st.st_ino)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    if (holding.count(st.st_ino)) return true;
    Tree tree;
    Walk(host, false, &tree);
    for (const auto& entry : tree)
      if (open.count(entry.second.m_inode) || (entry.second.m_cType == 'd' && holding.count(entry.second.m_inode)))
        return true;
    return false;
  }

  // True when the file at host (in the model) is open through a handle opened under another spelling than
  // spelling (the step's drive path).
  bool OpenUnderAnotherSpelling(const std::string& host, const std::string& spelling) {
    struct stat item;
    if (lstat(host.c_str(), &item) != 0 || !S_ISREG(item.st_mode)) return false;
    for (size_t slot = 0; slot < kHandles; ++slot) {
      struct stat st;
      if (m_modelHandles[slot] >= 0 && fstat(m_modelHandles[slot], &st) == 0 && st.st_ino == item.st_ino &&
          st.st_dev == item.st_dev && m_handleSpellings[slot] != spelling)
        return true;
    }
    return false;
  }

  // True when the step makes a name: a file (create, append, an open that creates), a folder or a rename's target.
  static bool MakesName(const Step& step) {
    return step.m_kind == Kind::kCreate || step.m_kind == Kind::kAppend || step.m_kind == Kind::kMkdir ||
           step.m_kind == Kind::kRename || (step.m_kind == Kind::kOpen && (step.m_nFlags & O_CREAT) != 0);
  }

  // True when the model path (relative to the model's top), with dots for its folder separators, is another
  // existing item's without regard to case: the drive's cache names them alike.
  // A folder renamed from `moved` meets when its new path, or the new path of any item below it, does; the items
  // below `moved` (they move) and below the path itself (the empty folder replaced) meet nothing.
  bool MeetsInTheCache(const std::string& path, const std::string& moved = std::string()) {
    auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    auto flat = [&lower](std::string text) {
      std::replace(text.begin(), text.end(), '/', '.');
      return lower(text);
    };
    auto under = [&lower](const std::string& item, const std::string& folder) {
      return !folder.empty() && lower(item).rfind(lower(folder) + "/", 0) == 0;
    };
    Tree tree;
    Walk(m_model, false, &tree);
    std::vector<std::string> names = {flat(path)};
    for (const auto& entry : tree) {
      if (under(entry.first, moved)) names.push_back(flat(path + entry.first.substr(moved.size())));
    }
    for (const auto& entry : tree) {
      if (lower(entry.first) == lower(path) || under(entry.first, path) || lower(entry.first) == lower(moved) ||
          under(entry.first, moved))
        continue;
      if (std::find(names.begin(), names.end(), flat(entry.first)) != names.end()) return true;
    }
    return false;
  }

  // Runs step on the drive (on the caller thread); false when the drive did not answer within kCallLimit.
  bool OnDrive(const Step& step, Result* result) {
    auto call = std::make_shared<std::pair<Step, Result>>(step, Result());
    Handles* handles = &m_driveHandles;
    const std::string path = m_mount + "/" + step.m_sPath, target = m_mount + "/" + step.m_sTarget;
    bool answered = m_caller.Run(
        [call, handles, path, target] { call->second = Apply(*handles, call->first, path, target); }, kCallLimit);
    if (answered) *result = call->second;
    return answered;
  }

  // Runs step on both sides and compares; false (and the failure reported) on a divergence.
  bool RunStep(const Step& step) {
    const std::string from = Resolve(m_model, step.m_sPath);
    std::string to = Resolve(m_model, step.m_sTarget);
    // A rename between two spellings of one item gives it the target's spelling; one spelling onto itself is
    // no rename.
    if (step.m_kind == Kind::kRename && from == to && LastComponent(step.m_sTarget) != LastComponent(step.m_sPath))
      to = ParentOf(to) + "/" + LastComponent(step.m_sTarget);
    const std::string modelPath = m_model + "/" + from, modelTarget = m_model + "/" + to;
    const std::string line = Describe(step);

    // An open file cannot be renamed, nor removed through a spelling it is not open under, and a name cannot be
    // made that meets another item's in the cache: the drive may refuse those with EBUSY, and nothing changes.
    const char* busyBecause = nullptr;
    if (step.m_kind == Kind::kRename && (HoldsOpenFile(modelPath) || HoldsOpenFile(modelTarget)))
      busyBecause = "an open file cannot be renamed";
    else if (step.m_kind == Kind::kUnlink && OpenUnderAnotherSpelling(modelPath, step.m_sPath))
      busyBecause = "an open file is not removed through another spelling";
    else if (MakesName(step) && (step.m_kind == Kind::kRename ? MeetsInTheCache(to, IsFolder(modelPath) ? from : "")
                                                              : MeetsInTheCache(from)))
      busyBecause = "a name that meets another in the cache";
    Result drive, model;
    bool answered = true;
    if (busyBecause != nullptr) {
      answered = OnDrive(step, &drive);
      if (answered && drive.m_nError == EBUSY) {
        Record(step.m_nNumber, line, std::string("EBUSY (allowed: ") + busyBecause + ")");
        return true;
      }
    }
    // fstat of a folder removed while open.
    struct stat removed;
    const bool removedFolder = step.m_kind == Kind::kFstat &&
                               m_modelHandles[static_cast<size_t>(step.m_nHandle)] >= 0 &&
                               fstat(m_modelHandles[static_cast<size_t>(step.m_nHandle)], &removed) == 0 &&
                               S_ISDIR(removed.st_mode) && removed.st_nlink == 0;
    // fstat of a file removed while open whose folder was removed since.
    struct stat folder;
    const bool removedWithFolder =
        step.m_kind == Kind::kFstat && !removedFolder && m_modelHandles[static_cast<size_t>(step.m_nHandle)] >= 0 &&
        fstat(m_modelHandles[static_cast<size_t>(step.m_nHandle)], &removed) == 0 && removed.st_nlink == 0 &&
        m_modelFolders[static_cast<size_t>(step.m_nHandle)] >= 0 &&
        fstat(m_modelFolders[static_cast<size_t>(step.m_nHandle)], &folder) == 0 && folder.st_nlink == 0;
    // Folder handles at or below a folder this step renames onto itself under another spelling, or renames
    // through another spelling than the one they were opened under.
    std::vector<size_t> movedAside;
    if (step.m_kind == Kind::kRename) {
      const bool ontoItself = from == Resolve(m_model, step.m_sTarget) && step.m_sPath != step.m_sTarget;
      const size_t depth = static_cast<size_t>(std::count(step.m_sPath.begin(), step.m_sPath.end(), '/')) + 1;
      for (size_t slot = 0; slot < kHandles; ++slot) {
        struct stat st;
        char link[PATH_MAX];
        const std::string fd = "/proc/self/fd/" + std::to_string(m_modelHandles[slot]);
        ssize_t length = m_modelHandles[slot] < 0 ? -1 : readlink(fd.c_str(), link, sizeof link - 1);
        if (length <= 0 || fstat(m_modelHandles[slot], &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string at(link, static_cast<size_t>(length));
        if (at != modelPath && at.rfind(modelPath + "/", 0) != 0) continue;
        const std::vector<std::string> opened = Components(m_handleSpellings[slot]);
        std::string prefix;
        for (size_t i = 0; i < depth && i < opened.size(); ++i) prefix += (i == 0 ? "" : "/") + opened[i];
        if (ontoItself || prefix != step.m_sPath) movedAside.push_back(slot);
      }
    }
    model = Apply(m_modelHandles, step, modelPath, modelTarget);
    if (model.m_nError == 0)
      for (size_t slot : movedAside) m_movedAside[slot] = true;
    if (step.m_kind == Kind::kOpen || step.m_kind == Kind::kClose) {
      m_movedAside[static_cast<size_t>(step.m_nHandle)] = false;
      int& opened = m_modelFolders[static_cast<size_t>(step.m_nHandle)];
      if (opened >= 0) close(opened);
      opened = step.m_kind == Kind::kOpen && model.m_nError == 0
                   ? open(ParentOf(modelPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                   : -1;
    }
    if (busyBecause == nullptr) answered = OnDrive(step, &drive);
    if (!answered) {
      Report(step.m_nNumber, line,
             "  drive: no answer within " + std::to_string(kCallLimit.count()) + " s\n  model: " + Describe(model));
      return false;
    }
    if (step.m_kind == Kind::kFstat && m_movedAside[static_cast<size_t>(step.m_nHandle)] && model.m_nError == 0 &&
        (drive.m_nError == ESTALE || drive.m_nError == ENOENT || drive.m_nError == EIO)) {
      Record(step.m_nNumber, line,
             ErrorName(drive.m_nError) + " (allowed: a folder open while renamed under another spelling)");
      return true;
    }
    if (removedFolder && model.m_nError == 0 && (drive.m_nError == ESTALE || drive.m_nError == ENOENT)) {
      Record(step.m_nNumber, line, ErrorName(drive.m_nError) + " (allowed: a folder removed while open)");
      return true;
    }
    if (removedWithFolder && model.m_nError == 0 && drive.m_nError == ESTALE) {
      Record(step.m_nNumber, line, "ESTALE (allowed: a file removed while open, then its folder)");
      return true;
    }
    // A rename of an item to a path below itself or onto a folder above it, spelled otherwise: the kernel sees two
    // items and may report the target's own fault (a folder onto a file, a file onto a folder) instead.
    auto below = [](const std::string& path, const std::string& folder) {
      return path.compare(0, folder.size() + 1, folder + "/") == 0;
    };
    auto renameFault = [](int error) {
      return error == EINVAL || error == ENOTEMPTY || error == EEXIST || error == ENOTDIR || error == EISDIR;
    };
    if (step.m_kind == Kind::kRename && (below(to, from) || below(from, to)) && renameFault(model.m_nError) &&
        renameFault(drive.m_nError)) {
      Record(step.m_nNumber, line, ErrorName(drive.m_nError) + " (allowed: a rename wrong in two ways)");
      return true;
    }
    std::string difference = Difference(model, drive);
    if (!difference.empty()) {
      std::string detail = "  drive: " + Describe(drive) + "\n  model: " + Describe(model) + "\n";
      if (difference != "results differ") detail += "  " + difference + "\n";
      Report(step.m_nNumber, line, detail);
      return false;
    }
    Record(step.m_nNumber, line, Describe(model));
    if (step.m_kind == Kind::kOpen && model.m_nError == 0) {
      m_handleFlags[static_cast<size_t>(step.m_nHandle)] = step.m_nFlags;
      m_handleSpellings[static_cast<size_t>(step.m_nHandle)] = step.m_sPath;
    }
    if (step.m_kind == Kind::kFsync && model.m_nError == 0) return ServiceHoldsAfterFsync(step);
    return true;
  }

  // After fsync of a handle open for writing on a file that still has a name, the service holds its bytes.
  bool ServiceHoldsAfterFsync(const Step& step) {
    const size_t slot = static_cast<size_t>(step.m_nHandle);
    struct stat st;
    if ((m_handleFlags[slot] & O_ACCMODE) == O_RDONLY || fstat(m_modelHandles[slot], &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink == 0)
      return true;
    Tree tree;
    Walk(m_model, true, &tree);
    for (const auto& [path, node] : tree) {
      if (node.m_inode != st.st_ino) continue;
      std::string stored;
      int error = ReadWhole(Stored(path), &stored);
      if (error == 0 && stored == node.m_sBytes) return true;
      Report(
          step.m_nNumber, Describe(step),
          "  after fsync the service holds " +
              (error ? "no " + path + " (" + ErrorName(error) + ")"
                     : path + " of " + std::to_string(stored.size()) + " bytes, the model " +
                           std::to_string(node.m_sBytes.size()) + " (" + FirstDifference(node.m_sBytes, stored) + ")") +
              "\n");
      return false;
    }
    return true;
  }

  // Closes every handle, lets the uploads settle and compares the service's storage and the whole drive with the
  // model.
  bool Checkpoint(int number) {
    for (int slot = 0; slot < kHandles; ++slot) {
      if (m_modelHandles[static_cast<size_t>(slot)] < 0) continue;
      if (!RunStep(Step{Kind::kClose, number, slot, 0, 0, 0, "", ""})) return false;
    }
    Outcome sync = Ctl({"sync", "--wait", "60"}, seconds(90));
    if (sync.status != 0) {
      Report(number, "checkpoint", "  `skybinctl sync --wait 60` failed:\n" + sync.out + sync.err);
      return false;
    }
    Tree model, stored;
    std::string problem = Walk(m_model, true, &model);
    EXPECT_EQ(problem, "") << "the model's folder cannot be read";
    problem = Walk(m_storage, true, &stored);
    std::string difference = problem.empty() ? TreeDifference(model, stored, "the service") : "    " + problem + "\n";
    if (!difference.empty()) {
      Report(number, "checkpoint", "  the service's storage differs from the model:\n" + difference);
      return false;
    }
    auto walked = std::make_shared<std::pair<Tree, std::string>>();
    const std::string mount = m_mount;
    if (!m_caller.Run([walked, mount] { walked->second = Walk(mount, true, &walked->first); }, kCallLimit)) {
      Report(number, "checkpoint",
             "  a walk of the drive did not end within " + std::to_string(kCallLimit.count()) + " s\n");
      return false;
    }
    difference =
        walked->second.empty() ? TreeDifference(model, walked->first, "the drive") : "    " + walked->second + "\n";
    if (!difference.empty()) {
      Report(number, "checkpoint", "  the drive differs from the model:\n" + difference);
      return false;
    }
    Record(number, "checkpoint", "the service and the drive hold what the model holds");
    return true;
  }

  void Record(int number, const std::string& line, const std::string& outcome) {
    char text[64];
    std::snprintf(text, sizeof text, "%5d  ", number);
    std::string entry = text + line;
    entry.resize(std::max<size_t>(entry.size(), 52), ' ');
    m_history.push_back(entry + " # " + outcome);
    if (m_history.size() > kKeptSteps) m_history.erase(m_history.begin(), m_history.begin() + kKeptSteps / 2);
  }

  // Fails the test with the seed, the step, both outcomes and the last steps as a repro.
  void Report(int number, const std::string& line, const std::string& detail) {
    std::ostringstream report;
    report << "model divergence: seed " << m_nSeed << ", step " << number << " of " << m_nSteps << "\n"
           << "  step:  " << line << "\n"
           << detail << "the steps before it, paths relative to the drive's top (h1..h4 are handles; the bytes "
           << "written by step N: byte i is \"" << kPattern << "\"[(7N + i) % 61]):\n";
    size_t first = m_history.size() > kReproSteps ? m_history.size() - kReproSteps : 0;
    for (size_t i = first; i < m_history.size(); ++i) report << m_history[i] << "\n";
    char text[64];
    std::snprintf(text, sizeof text, "%5d  ", number);
    report << text << line << "   <- here\n"
           << "the differences the model allows (README, \"What the drive does and does not do\"):\n";
    for (const Allowance& allowance : kAllowances)
      report << "  " << allowance.m_pszWhat << ": " << allowance.m_pszModel << "\n";
    if (m_pReplay)
      report << "rerun: SKYBIN_MODEL_REPLAY=" << std::getenv("SKYBIN_MODEL_REPLAY") << " e2e/model_test\n";
    else
      report << "rerun: SKYBIN_MODEL_SEEDS=" << m_nSeed << " SKYBIN_MODEL_STEPS=" << number
             << " e2e/model_test (in the build folder; or put the steps into a file and run them with "
                "SKYBIN_MODEL_REPLAY=FILE)\n";
    ADD_FAILURE() << report.str();
    // The whole sequence goes with the whole logs (see DriveFixture.h), for shortening the repro by hand.
    if (const char* keep = std::getenv("SKYBIN_E2E_KEEP")) {
      std::string steps;
      for (const std::string& entry : m_history) steps += entry + "\n";
      WriteHostFile(std::string(keep) + "/model-seed" + std::to_string(m_nSeed) + ".steps",
                    steps + text + line + "   <- here\n");
    }
  }

 protected:
  unsigned m_nSeed = 0;
  int m_nSteps = 0;
  std::string m_model;  // the local folder standing for the drive's top
  Handles m_modelHandles = {-1, -1, -1, -1};
  std::unique_ptr<skybin_test::FaultProxy> m_proxy;  // with SKYBIN_MODEL_LINK: between the drive and the service
  Handles m_modelFolders = {-1, -1, -1, -1};         // the folder each model handle's file was opened in (O_PATH)
  // Folder handles whose folder, or one above it, was renamed onto itself under another spelling, or through
  // another spelling than the one they were opened under, since they were opened.
  std::array<bool, kHandles> m_movedAside = {false, false, false, false};
  Handles m_driveHandles = {-1, -1, -1, -1};  // used on the caller thread only, until it has ended
  std::array<int, kHandles> m_handleFlags = {0, 0, 0, 0};
  std::array<std::string, kHandles> m_handleSpellings;  // the drive path each handle was opened with
  const std::vector<std::string>* m_pReplay = nullptr;  // the lines run instead of generated steps
  std::vector<std::string> m_history;                   // the steps so far (the last kKeptSteps), as repro lines
  bool m_bRunDeadline = false;
  Clock::time_point m_runDeadline;
  DriveCaller m_caller;
};

TEST_P(ModelTest, TheDriveDoesWhatALocalFolderDoes) {
  ASSERT_NE(GetParam(), kNoSeeds) << "SKYBIN_MODEL_SEEDS is not a list of seeds such as 1-50 or 7,9";
  if (GetParam() == kReplay) {
    // A repro, shortened or written by hand: its lines run in order, a line that is no step is passed over.
    const char* file = std::getenv("SKYBIN_MODEL_REPLAY");
    ASSERT_TRUE(HostFileExists(file)) << "SKYBIN_MODEL_REPLAY: no file " << file;
    std::vector<std::string> lines;
    std::istringstream text(ReadHostFile(file));
    for (std::string line; std::getline(text, line) && lines.size() < kKeptSteps;) lines.push_back(line);
    RunSequence(0, static_cast<int>(lines.size()), &lines);
    return;
  }
  const int steps = StepsToRun();
  ASSERT_GT(steps, 0) << "SKYBIN_MODEL_STEPS is not a number of steps";
  RunSequence(GetParam(), steps);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::ValuesIn(SeedsToRun()),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           if (info.param == kReplay) return std::string("replay");
                           return info.param == kNoSeeds ? std::string("invalid") : "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace skybin_e2e
