// Text and file helpers private to the engine.
// No shared state: any thread.
#include "sbEngineText.h"

#include "platform/files.h"

namespace sbEngineText {

// Skips delimiters, then finds the field's end, counting fields until index is reached: "a,,b"
// with "," and index 1 gives "b", because both commas are skipped together.
std::string Field(const std::string& text, const char* delimiters, int index) {
  size_t p = 0;
  int field = 0;
  for (;;) {
    p = text.find_first_not_of(delimiters, p);
    if (p == std::string::npos) return std::string();
    size_t end = text.find_first_of(delimiters, p);
    if (end == std::string::npos) end = text.size();
    if (field++ == index) return text.substr(p, end - p);
    p = end;
  }
}

std::string TrimSpaces(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string ExtractScript(const std::string& body) {
  static const char kOpen[] = "<SCRIPT>";
  static const char kClose[] = "</SCRIPT>";
  size_t open = body.find(kOpen);
  if (open == std::string::npos) return body;
  // sizeof counts the literal's NUL, so one is taken off to land just behind the tag.
  size_t start = open + sizeof kOpen - 1;
  size_t close = body.find(kClose, start);
  if (close == std::string::npos) return body;
  // Without this case the length below would wrap around to the largest size_t, and substr would
  // return the closing tag and everything after it.
  if (close == start) return std::string();
  return body.substr(start, close - start - 1);
}

std::string UnescapeListing(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // Stepping onto the escaped character consumes it, so two backslashes followed by n give a
      // backslash and an n, not a line feed.
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  std::string result;
  result.reserve(out.size());
  // Runs after unescaping, so a '|' that was written behind a backslash is dropped as well.
  for (char c : out) {
    if (c != '|') result += c;
  }
  return result;
}

std::string TempBeside(const std::string& dosPath) {
  size_t slash = dosPath.find_last_of('\\');
  if (slash == std::string::npos) {
    // A bare drive prefix ("C:name") stays in front of the '~'.
    if (dosPath.size() >= 2 && dosPath[1] == ':') return dosPath.substr(0, 2) + "~" + dosPath.substr(2);
    return "~" + dosPath;
  }
  // "C:\a\b.txt" becomes "C:\a\~b.txt". Staying in the target's folder lets the later step be a
  // plain rename.
  return dosPath.substr(0, slash + 1) + "~" + dosPath.substr(slash + 1);
}

bool ReplaceWithTemp(const std::string& tempPath, const std::string& target) {
  // One atomic rename onto the target: a reader sees the old file or the new one, never neither. A target held
  // open without delete sharing cannot be replaced (32), and then stays as it was.
  if (MoveFileExA(tempPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  DeleteFileA(tempPath.c_str());
  return false;
}

std::string WriteTempBeside(const std::string& dosPath, const std::string& data) {
  std::string temp = TempBeside(dosPath);
  // CREATE_ALWAYS empties a leftover of the same name, and share mode 0 keeps others from opening
  // the file while it is being written.
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(data.size() - done > (1u << 30) ? (1u << 30) : data.size() - done);
    DWORD written = 0;
    ok = WriteFile(file, data.data() + done, chunk, &written, nullptr) && written == chunk;
    done += written;
  }
  // Closing comes before the delete below, which would fail while this unshared handle is open.
  if (!CloseHandle(file)) ok = false;
  if (!ok) {
    DeleteFileA(temp.c_str());
    return std::string();
  }
  return temp;
}

bool WriteFileWhole(const std::string& dosPath, const std::string& data) {
  std::string temp = WriteTempBeside(dosPath, data);
  // An empty name means the write failed and already cleaned up, so the rename is skipped and the
  // target stays untouched.
  return !temp.empty() && ReplaceWithTemp(temp, dosPath);
}

}  // namespace sbEngineText
