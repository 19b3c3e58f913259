// wsHttpClient: HTTP/1.0 requests on a fresh connection each, over wsBaseClient: a current host with its
// cached address (and port, when written "name:port"), URL splitting, four request shapes and their replies.
// Not locked: an object belongs to one engine and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "CUTStringList.h"
#include "wsBaseClient.h"

// Result codes of the request shapes.
enum wsHttpResult {
  WSHTTP_OK = 0,         // request sent and reply read to the end of the stream (IsReplyWhole: was it complete)
  WSHTTP_CONNECT = 1,    // Connect failed
  WSHTTP_STALLED = 2,    // the reply stalled past the line time-out, or the connection broke, before it ended
  WSHTTP_BAD_URL = 3,    // no host part, bad port, unresolved host, or a path no request line may carry
  WSHTTP_SEND = 4,       // sending the request failed
  WSHTTP_HTML = 5,       // GetToFile: the reply is an HTML page; nothing was stored
  WSHTTP_FILE_PART = 6,  // SendRequestWithFile: the file part was not sent whole; the connection was dropped
                         // without trailer (no reply is read)
  // 5 + r: the body could not be received whole; r = ReceiveToFile's result (7 file cannot be created,
  // 8 time-out, 9 receive error, 10 write error, 11 stopped by the receive hook). GetToFile, SendRequestGetFile.
};

class wsHttpClient : public wsBaseClient {
 public:
  wsHttpClient();
  ~wsHttpClient() override;

  // Port of the next connections when the host names none: 0, or 1 without change when port is negative.
  int SetPort(int port);
  int GetPort() const { return m_nNextPort; }
  // Makes name ("host" or "host:port", a user part before '@' ignored) the current host: 0 when it equals
  // the current host and its address is known (a looked-up address for kAddressLifeMs, a numeric one for good:
  // nothing is looked up), or when it was stored and its address found; 1 when it is 256 characters or longer,
  // a numeric address of 32 or more, or its port is not 1-65535 (nothing changes); 2 when the lookup failed or
  // did not answer within the line time-out (the name is kept with an empty address, and the next call looks it
  // up again). Every request sets its host, so each new connection looks up a name whose address is not fresh;
  // an answer that any client of the process got less than a few seconds ago counts as fresh (failures are
  // never kept).
  int SetHost(const char* name);
  const char* GetHost() const { return m_szHostName; }
  const char* GetResolvedAddress() const { return m_szResolved; }
  // The port the next connection uses: the host's own, else the one of SetPort.
  int GetConnectPort() const { return m_nHostPort ? m_nHostPort : m_nNextPort; }
  // Splits url (backslashes read as '/'): its host becomes the current host and its path (from the host to
  // the first '?', leading '/' kept, "" when none) is copied. 0, or the sum of 1 (no host part) and 2
  // (SetHost failed); 4 is added when the path does not fit pathSize (path is then "").
  int ParseURL(const char* url, char* path, int pathSize);
  int ParseURL(const char* url, std::string& path);
  // Empties both reply lists.
  void ClearReply();

  // Plain GET of url into localFile (no Host header, as the installer download always sent it). Codes: 0, 1,
  // 2 (header lines stalled), 3, 4, 5, 6-11 (see wsHttpResult).
  int GetToFile(const char* url, const char* localFile);
  // Sends text, a space, the URL's path, CR LF and CR LF; reads header and body lines. Codes 0, 1, 2, 3, 4.
  // A null url uses the connection already open.
  int SendRequest(const char* url, const char* text);
  // As SendRequest, then the body goes to localFile (created or truncated) whatever the headers say. Codes 0
  // (headers and body read to the end of the stream), 1, 2 (header lines stalled), 3, 4, 7-11.
  // In every shape the file body (received or sent) is a transfer (BeginTransfer): the minimum rate bounds it
  // instead of the request deadline.
  int SendRequestGetFile(const char* url, const char* text, const char* localFile);
  // Sends head, then the file, then trailer; reads header blocks and body lines. With fileSize >= 0 exactly
  // that many file bytes must go: a shorter file, a failed read or send, or a stop by the send hook drops the
  // connection without trailer (code 6); with fileSize < 0 the trailer follows whatever was sent. Codes 0, 1,
  // 2, 3, 4, 6.
  int SendRequestWithFile(const char* url, const char* head, const char* localFile, const char* trailer,
                          int64_t fileSize = -1);

  int GetHeaderLineCount() const { return m_headerLines.GetCount(); }
  const char* GetHeaderLine(int index) const { return m_headerLines.GetString(index); }
  int GetBodyLineCount() const { return m_bodyLines.GetCount(); }
  const char* GetBodyLine(int index) const { return m_bodyLines.GetString(index); }
  // The first header line named Content-Type (any case), whole; "" when none.
  const char* GetContentType() const;
  // True when the last reply's header block ended with its blank line.
  bool GetHeadersComplete() const { return m_bHeadersComplete; }
  // The Content-Length of the last reply's header block: -1 when it has none, -2 when it cannot be read (not a
  // number, or two that differ).
  int64_t GetContentLength() const { return m_llContentLength; }
  // Bytes of the last reply after its header block (a body that went to a file included).
  uint64_t GetBodyBytes() const { return m_ullBodyBytes; }
  // True when the last reply arrived whole: its header block ended with the blank line, its body ended with a
  // normal close of the peer, and the body is exactly as long as a Content-Length says. A peer that closes
  // cleanly in the middle of a reply gives a shorter reply, never an error: only this tells them apart.
  bool IsReplyWhole() const;

  // What SendFile gave for the file part of the last SendRequestWithFile (-1 when none was sent).
  int GetFilePartResult() const { return m_nFilePartResult; }

  // Seconds to wait for reply bytes before each read (default 60); also bounds connect and send.
  void SetLineTimeout(int seconds);
  int GetLineTimeout() const { return m_nLineTimeout; }

 private:
  // Header lines into the list until the blank line: 0 blank line, 1 end of stream, 2 stalled or failed.
  // m_ullBlockBytes = the bytes the block took from the stream.
  int _readHeaderBlock(int bufferSize);
  // Reads the Content-Length of the header lines from index first on into m_llContentLength.
  void _takeContentLength(int first);
  // Body lines until the end of the stream: 0 end of stream, 2 stalled or failed.
  int _readBodyLines(int bufferSize);
  int _open(const char* url, std::string& path);
  int _begin(const char* url, std::string& path);
  bool _sendRequestLine(const char* text, const std::string& path);

  // How long a looked-up address is used before the name is looked up again: long enough for the requests of
  // one operation, short enough that a moved service is found again within the minute.
  static constexpr DWORD kAddressLifeMs = 30000;

  char m_szResolved[32];        // numeric IPv4 address text of the current host ("" when unknown)
  bool m_bLookedUp;             // m_szResolved came from a name lookup (it ages), not from a numeric host
  DWORD m_dwResolvedAt;         // tick count of that lookup
  char m_szHostName[256];       // current host, as last given to SetHost
  int m_nNextPort;              // port of the next connection (default 80)
  int m_nHostPort;              // port written in the current host ("name:port"), 0 when none
  int m_nLineTimeout;           // seconds per wait for reply bytes
  bool m_bHeadersComplete;      // the last header block ended with its blank line
  bool m_bBodyEnded;            // the body of the last reply ended with a normal close of the peer
  int64_t m_llContentLength;    // Content-Length of the last reply: -1 none, -2 unreadable
  uint64_t m_ullBodyBytes;      // bytes of the last reply after its header block
  uint64_t m_ullBlockBytes;     // bytes taken by the last header block read
  int m_nFilePartResult;        // SendFile's result in the last SendRequestWithFile, -1 none
  CUTStringList m_headerLines;  // status line first, then one entry per header line, line ends cut
  CUTStringList m_bodyLines;    // body lines, line ends kept
};
