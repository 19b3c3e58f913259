// cxDebugger: the writer of a plain-text debug log shared by several processes.
// Each object serialises its own writers with a semaphore (waits at most 5000 ms); every entry is appended
// with one write to a file opened for that entry only, so writers in other processes never split an entry.
#pragma once

#include "platform/wintypes.h"

#define CXDEBUGGER_NAME_SIZE 1024    // log name buffer (1023 bytes of path)
#define CXDEBUGGER_LINE_SIZE 2048    // "LOG: " + message + terminator
#define CXDEBUGGER_MAX_MESSAGE 2041  // message bytes, line feed included
#define CXDEBUGGER_WAIT_MS 5000

class cxDebugger {
 public:
  // Log name "skybin.log" (relative to the current folder), writing off.
  cxDebugger();
  ~cxDebugger();
  cxDebugger(const cxDebugger&) = delete;
  cxDebugger& operator=(const cxDebugger&) = delete;

  // Sets the DOS path of the log (cut at a character boundary to 1023 bytes).
  void SetLogName(const char* path);
  const char* GetLogName() const { return m_pszLogName; }
  int IsDebuggerOn() const { return m_nOn; }
  // Switches writing on. fresh 1: the log moves to its rotation name (the name with the extension of its last
  // component replaced by ".old", or ".old" appended) and an empty log is created; fresh 0: the log is
  // created when missing and kept otherwise.
  void DebuggerOn(int fresh);
  void DebuggerOff();
  // Writes one entry "LOG: <message>" (printf rules), adding "\n" when the message holds no line feed. The
  // message is cut at a character boundary to 2041 bytes. Nothing is written while off; an entry that cannot
  // be written is dropped silently.
  void DEBUGMSG(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes string id of the tool library as an entry with the format "%s\n".
  void DEBUGMSG(UINT stringId);

 private:
  void _writeEntry();

  int m_nOn;            // 1 while entries are written
  char* m_pszLogName;   // 1024 bytes: DOS path of the log
  char* m_pszLine;      // 2048 bytes: the entry as written
  char* m_pszMessage;   // 2048 bytes: the formatted message
  char* m_pszIoBuffer;  // stdio buffer large enough for a whole entry, so it leaves in one write
  HANDLE m_hGuard;      // semaphore (1, max 1) guarding the buffers and the file of this object
};
