// cxDebugger: appends "LOG: " entries to a log file shared by several processes.
// The object's semaphore serialises its writers; each entry leaves in a single write on a file opened for
// appending, which keeps entries of different processes whole.
#include "cxTools/cxDebugger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cxTools/cxText.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace {

const char kDefaultLogName[] = "skybin.log";
const char kPrefix[] = "LOG: ";
const size_t kPrefixLength = sizeof kPrefix - 1;
// Room for a whole entry, so stdio hands it to the system in one write.
const size_t kIoBufferSize = 2 * CXDEBUGGER_LINE_SIZE;

// The log name with the extension of its last component replaced by ".old" (".old" appended without one).
// Dots in folder names do not count: \x\.cache\skybin rotates to \x\.cache\skybin.old.
std::string _dbgRotationName(const char* logName) {
  const char* component = logName;
  for (const char* p = logName; *p; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') component = p + 1;
  }
  const char* dot = std::strrchr(component, '.');
  std::string rotated = dot && dot > component ? std::string(logName, dot) : std::string(logName);
  return rotated + ".old";
}

class GuardHold {
 public:
  explicit GuardHold(HANDLE guard) : m_hGuard(guard), m_bHeld(false) {
    m_bHeld = guard && WaitForSingleObject(guard, CXDEBUGGER_WAIT_MS) == WAIT_OBJECT_0;
  }
  ~GuardHold() {
    if (m_bHeld) ReleaseSemaphore(m_hGuard, 1, nullptr);
  }
  bool Held() const { return m_bHeld; }

 private:
  HANDLE m_hGuard;
  bool m_bHeld;
};

}  // namespace

cxDebugger::cxDebugger()
    : m_nOn(0),
      m_pszLogName(new char[CXDEBUGGER_NAME_SIZE]),
      m_pszLine(new char[CXDEBUGGER_LINE_SIZE]),
      m_pszMessage(new char[CXDEBUGGER_LINE_SIZE]),
      m_pszIoBuffer(new char[kIoBufferSize]),
      m_hGuard(CreateSemaphoreA(nullptr, 1, 1, nullptr)) {
  std::strcpy(m_pszLogName, kDefaultLogName);
  m_pszLine[0] = '\0';
  m_pszMessage[0] = '\0';
}

cxDebugger::~cxDebugger() {
  if (m_hGuard) CloseHandle(m_hGuard);
  delete[] m_pszLogName;
  delete[] m_pszLine;
  delete[] m_pszMessage;
  delete[] m_pszIoBuffer;
}

void cxDebugger::SetLogName(const char* path) {
  GuardHold hold(m_hGuard);
  platform::CopyTextCut(m_pszLogName, CXDEBUGGER_NAME_SIZE, path ? path : "");
}

void cxDebugger::DebuggerOn(int fresh) {
  m_nOn = 1;
  GuardHold hold(m_hGuard);
  try {
    if (fresh == 1) {
      std::string rotated = _dbgRotationName(m_pszLogName);
      platform::DosRemove(rotated.c_str());
      platform::DosRename(m_pszLogName, rotated.c_str());
      if (FILE* file = platform::DosFopen(m_pszLogName, "w+")) std::fclose(file);
    } else if (FILE* file = platform::DosFopen(m_pszLogName, "ab")) {
      std::fclose(file);
    }
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

void cxDebugger::DebuggerOff() { m_nOn = 0; }

void cxDebugger::DEBUGMSG(const char* format, ...) {
  GuardHold hold(m_hGuard);
  if (!hold.Held() || !format) return;
  try {
    va_list arguments;
    va_start(arguments, format);
    int formatted = std::vsnprintf(m_pszMessage, CXDEBUGGER_LINE_SIZE, format, arguments);
    va_end(arguments);
    if (formatted < 0) return;
    _writeEntry();
  } catch (...) {
    CX_CAUGHT_EXCEPTION();
  }
}

void cxDebugger::DEBUGMSG(UINT stringId) {
  // Loaded into the caller's frame: the CX_TEXT ring is meant for user-interface threads.
  char text[CX_TEXT_SLOT_SIZE];
  if (LoadStringA(CXTOOLS_GetInstance(), stringId, text, sizeof text) <= 0) text[0] = '\0';
  DEBUGMSG("%s\n", text);
}

// Builds the line from the message buffer and appends it; the caller holds the guard.
void cxDebugger::_writeEntry() {
  size_t length = std::strlen(m_pszMessage);
  length = platform::Utf8FitLength(m_pszMessage, length, CXDEBUGGER_MAX_MESSAGE);
  m_pszMessage[length] = '\0';
  if (!std::memchr(m_pszMessage, '\n', length)) {
    length = platform::Utf8FitLength(m_pszMessage, length, CXDEBUGGER_MAX_MESSAGE - 1);
    m_pszMessage[length++] = '\n';
    m_pszMessage[length] = '\0';
  }
  std::memcpy(m_pszLine, kPrefix, kPrefixLength);
  std::memcpy(m_pszLine + kPrefixLength, m_pszMessage, length + 1);
  size_t lineLength = kPrefixLength + length;
  if (!m_nOn) return;

  FILE* file = platform::DosFopen(m_pszLogName, "ab");
  if (!file) return;
  std::setvbuf(file, m_pszIoBuffer, _IOFBF, kIoBufferSize);
  std::fwrite(m_pszLine, 1, lineLength, file);
  std::fclose(file);
}
