// sbHttpEngine: the client of the Skybin service. One blocking method per service operation (login, logout,
// listing, download, upload, folder creation, delete, rename, move, client information, plain download).
// Not locked: an engine is used by one thread at a time; its callback runs on that thread inside transfers.
// Interrupt and ClearInterrupt are the exception: any thread may call them while another uses the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class wsHttpClient;

#define SB_NOTIFY_TEXT 1000      // the record's text is a message
#define SB_NOTIFY_PROGRESS 1001  // transfer progress

#define SB_NOTIFY_TEXT_SIZE 1025
#define SB_NOTIFY_PATH_SIZE 261

// The progress record the engine hands to its callback: one per engine, packed, little-endian. The monitor
// record carries it at offset 1034, so its layout is fixed.
#pragma pack(push, 1)
struct _sb_notification_ {
  int32_t m_nKind;                           // SB_NOTIFY_PROGRESS for the engine's own transfers
  char m_szText[SB_NOTIFY_TEXT_SIZE];        // "Transferred %lu bytes"
  uint32_t m_dwStartTime;                    // seconds of the tick count when the transfer began
  uint32_t m_dwCurrentTime;                  // seconds of the tick count at this notification
  uint32_t m_dwBytesDone;                    // bytes of the current file moved so far
  uint32_t m_dwBytesTotal;                   // expected size; raised to bytes done when that passes it
  char m_szLocalFile[SB_NOTIFY_PATH_SIZE];   // local path of the transfer (cut at a character boundary)
  char m_szRemoteFile[SB_NOTIFY_PATH_SIZE];  // service path of the transfer (cut at a character boundary)
};
#pragma pack(pop)
static_assert(sizeof(_sb_notification_) == 1567, "the notification record is 1567 bytes");

// The progress callback: returns 0 to stop the transfer.
typedef int (*SBNOTIFYCALLBACK)(void* context, _sb_notification_* notification);

// Texts of the engine shown to the user.
#define SB_TEXT_NO_CONNECTION "Unable to open connection to Skybin"
#define SB_TEXT_CONNECT_FAILED "Connect() failed"
#define SB_TEXT_LOGIN_FAILED "Login Failed"
#define SB_TEXT_REPLY_INCOMPLETE "The reply of Skybin broke off"
#define SB_TEXT_REPLY_TIMED_OUT "The reply of Skybin timed out"
#define IDS_SBENGINE_NO_CONNECTION_LONG 57345  // the long connection message (string table of the engine)

// Results of the engine's operations: 0 success; -1 refused, unreadable, failed connection, a request that
// would pass the request bound, or a transfer stopped on this side; SB_ERR_INCOMPLETE when the request went out
// but its reply did not arrive whole (cut short, even by a clean close; stalled; reset): the operation failed
// as far as the caller knows, although the service may have carried it out; other numbers come from the reply
// (its status, or the X-Status of a refusal, see sbProtocol.h). Login and the client-information query
// return 2 for a failed connection or a broken reply and the login 3 for a refused login.
#define SB_ERR_INCOMPLETE (-2)

// Why the last operation failed (GetLastFailure), beside its result code, which keeps its meaning above:
// SB_FAIL_NONE exactly when the operation returned its success value (0).
#define SB_FAIL_NONE 0         // success
#define SB_FAIL_UNREACHABLE 1  // host lookup failed, connection refused or connect timed out: nothing was sent
#define SB_FAIL_TIMEOUT 2      // the request deadline, the line time-out or the minimum transfer rate ended it
#define SB_FAIL_INCOMPLETE 3   // the request went out and its reply broke off (reset, cut short, closed early)
#define SB_FAIL_REFUSED 4      // the service answered and refused: a refusal status, a refused login, 4xx/5xx
#define SB_FAIL_LOCAL 5        // this side: a local file, the callback stopped it, Interrupt, no session, too large

class sbHttpEngine {
 public:
  // clientType: the client's identity on the wire (for example "sbwin9x"); null keeps it empty.
  explicit sbHttpEngine(const char* clientType);
  ~sbHttpEngine();
  sbHttpEngine(const sbHttpEngine&) = delete;
  sbHttpEngine& operator=(const sbHttpEngine&) = delete;

  // The service host: "name" or "name:port" (no scheme, no path). With a port the engine connects to it and
  // the Host header carries name:port; without one it connects to port 80.
  void SetServerUrl(const char* host);
  const char* GetServerUrl() const { return m_strServer.c_str(); }
  void SetProxyEnabled(int enabled) { m_nProxyEnabled = enabled; }
  void SetProxyAddress(const char* host, unsigned port);
  // Installs the progress callback with its context; a null callback removes it.
  void SetCallback(void* context, SBNOTIFYCALLBACK callback);
  // Session tokens, so a caller can carry a session from one engine to another.
  void SetSST(const char* sst) { m_strSST = sst ? sst : ""; }
  const char* GetSST() const { return m_strSST.c_str(); }
  void SetSID(const char* sid) { m_strSID = sid ? sid : ""; }
  const char* GetSID() const { return m_strSID.c_str(); }
  const char* GetUsername() const { return m_strUsername.c_str(); }
  const char* GetPassword() const { return m_strPassword.c_str(); }
  const char* GetServerIp() const { return m_strServerAddress.c_str(); }
  const char* GetClientType() const { return m_strClientType.c_str(); }
  const char* GetLastResponseHeader() const { return m_strLastHeader.c_str(); }
  const char* GetLastResponseBody() const { return m_strLastBody.c_str(); }
  const char* GetListingText() const { return m_strListing.c_str(); }
  const char* GetErrorText() const { return m_strErrorText.c_str(); }
  // Seconds without progress after which a connect, a send or any wait for reply bytes fails the request
  // (default 60; below 1 means 1).
  void SetLineTimeout(int seconds);
  int GetLineTimeout() const;
  // Seconds within which everything of an operation that is not a file body must be done, counted from its
  // start and shared by its retries: host lookup, connect, the request, the reply head and any reply body that
  // is not a file (login, listing, item operations, client information; the head of a download; the reply of an
  // upload after its file part). Time spent moving a file body is not counted. Default 60; below 1 means 1.
  void SetRequestDeadline(int seconds);
  int GetRequestDeadline() const { return m_nRequestDeadline; }
  // A file body in either direction (download body, upload file part, plain download) is abandoned when fewer
  // than bytesPerSecond * windowSeconds bytes moved in the last windowSeconds (judged once the transfer is that
  // old). Defaults 1024 and 30; bytesPerSecond 0 turns the check off; windowSeconds below 1 means 1.
  void SetMinTransferRate(unsigned bytesPerSecond, int windowSeconds);
  // Retries of the idempotent operations (login, listing, download, client information, plain download) after
  // an unreachable service, a broken reply or a 503 answer: at most kMaxTries tries, with back-off from 250 ms
  // doubling to 4 s, while the request deadline leaves time for another try. Default enabled. Item operations
  // (upload, folder creation, delete, rename, move, logout) are never retried here.
  void SetRetries(bool enabled) { m_bRetries = enabled; }
  // SB_FAIL_* of the last operation. After a network failure the error text names it too (SB_TEXT_NO_CONNECTION,
  // SB_TEXT_REPLY_TIMED_OUT, SB_TEXT_REPLY_INCOMPLETE), except for HTTP_QueryInfo and HTTP_GET, which leave the
  // error text alone (the query's caller shows the long message of the last response header).
  int GetLastFailure() const { return m_nLastFailure; }
  // Ends the request in progress at once (its connection is shut down, so it fails with its connection
  // result; a back-off between retries ends too) and makes every later request fail the same way until
  // ClearInterrupt. Thread-safe.
  void Interrupt();
  void ClearInterrupt();

  static constexpr int kMaxTries = 5;

  // Every operation sets GetLastFailure; those named under SetRetries may try several times within the request
  // deadline, and a retried download starts its file and its progress again from 0.
  // Logs in: 0 at once when both tokens are held (nothing is sent); else 0 when a 302 reply with an empty body
  // carried sst and sid in its Location; 2 connection failed or the reply broke off (error text "Unable to
  // open connection to Skybin", or SB_TEXT_REPLY_TIMED_OUT when it timed out; last response header
  // "Connect() failed"); 3 refused (error text from the Warning, else "Login Failed" when it was empty); -1 the
  // request would pass the request bound.
  int HTTP_Login(const char* user, const char* password);
  // Ends the session: 0 (also at once without a session), -1 when the connection failed. The tokens are
  // emptied in both cases.
  int HTTP_Logout();
  // Lists the service folder into localFile (a DOS path; its folders are created): the unescaped script
  // part of the reply, line feeds written as CR LF. Returns the reply check code; on any nonzero result
  // nothing is written and an earlier file stays. -1 without a session. A listing counts only when it is known
  // whole: its body exactly as long as its Content-Length, or without one its script block closed ("</SCRIPT>"
  // after "<SCRIPT>"); else SB_ERR_INCOMPLETE (a cut listing would hide the items it lost).
  int HTTP_Explore(const char* folder, const char* localFile);
  // Downloads remoteFile into localFile, whole or not at all: the body goes to a '~' file beside it that
  // replaces localFile only when the reply check is 0 and the body arrived whole (the peer closed normally
  // and the stated length matched). Returns the reply check code, -1 (connection failed, body stopped by the
  // callback or not writable), or SB_ERR_INCOMPLETE (the reply broke off, or a success without a
  // Content-Length, whose end cannot be known). expectedSize only seeds the progress total: a stated length
  // that differs from it is taken as it is (the file changed on the service), never cut or padded.
  int HTTP_GetFile(const char* localFile, const char* remoteFile, unsigned long expectedSize);
  // Uploads localFile as remotePath (multipart form). Returns the reply check code, -1 when the file cannot be
  // opened, the connection failed, or the file part did not go whole (stopped by the callback), or
  // SB_ERR_INCOMPLETE when the reply did not arrive whole.
  int HTTP_PutFile(const char* localFile, const char* remotePath, unsigned long size);
  // Folder creation, delete, rename (newPath's last element is the new name) and move. Reply check code, -1, or
  // SB_ERR_INCOMPLETE when the reply did not arrive whole.
  int HTTP_MkDir(const char* folderPath);
  int HTTP_Delete(const char* itemPath);
  int HTTP_Rename(const char* oldPath, const char* newPath);
  int HTTP_Move(const char* itemPath, const char* newFolder);

  // Client-information query: 0 success (the upgrade fields and possibly the server change); 2 the connection
  // or the sending failed (last response header = the long connection message); else the reply check code.
  int HTTP_QueryInfo(const char* username);
  // Plain GET of url (never through the proxy; port 80 unless the URL names one) into localFile, whole or not
  // at all. 0 success, 1 connection failed, 2 the reply stalled or broke off in its headers, 3 bad URL or
  // unknown host, 4 send failed, 5 the reply is an HTML page, 6-11 file or receive failures (9 also for a body
  // shorter or longer than stated), 12 the reply's status refused it. Note: local file first, URL second.
  int HTTP_GET(const char* localFile, const char* url);

  int GetIsFirstTime() const { return m_nFirstTime; }
  uint16_t GetClientVerMaj() const { return m_wClientMajor; }
  uint16_t GetClientVerMin() const { return m_wClientMinor; }
  int GetIsUpgradeAvailable() const { return m_nUpgradeAvailable; }
  uint16_t GetUpgradeVerMaj() const { return m_wUpgradeMajor; }
  uint16_t GetUpgradeVerMin() const { return m_wUpgradeMinor; }
  int GetForceUpgrade() const { return m_nForceUpgrade; }
  const char* GetUpgradeUrl() const { return m_strUpgradeUrl.c_str(); }
  const char* GetUpgradeText() const { return m_strUpgradeText.c_str(); }

 private:
  // Runs one operation: starts the request deadline, calls attempt, and tries again (retry true, retries on)
  // while its failure is transient and the deadline and kMaxTries allow; sets the last failure. Exceptions end
  // it with exceptionResult.
  int _perform(bool retry, int exceptionResult, const std::function<int()>& attempt);
  // Records failure (with the error text of a network failure) and returns result.
  int _fail(int failure, int result);
  // The failure kind of a request that went wrong on the network (sent: the socket client's result code).
  int _transportFailure(int sent) const;
  // The status number of the last reply's status line (0 when none).
  int _replyStatus() const;
  int _login(const char* user, const char* password);
  int _logout();
  int _explore(const char* folder, const char* localFile);
  int _getFile(const char* localFile, const char* remoteFile, unsigned long expectedSize);
  int _putFile(const char* localFile, const char* remotePath, unsigned long size);
  int _rename(const char* oldPath, const char* newPath);
  int _queryInfo(const char* username);
  int _get(const char* localFile, const char* url);
  // Posts a form body to a path under the service and reads the reply: the client's result code (0 sent and
  // read), or -1 when the request would pass the bound.
  int _httpPostForm(const char* path, const std::string& body);
  // Posts a form whose result is the reply check code, -1, or SB_ERR_INCOMPLETE.
  int _httpSimpleForm(const char* path, const std::string& body);
  // The result of a request that went out (sent: the client's code, WSHTTP_OK or WSHTTP_STALLED): preprocesses
  // the reply and returns its check code when it arrived whole, or when its header block arrived whole and
  // refuses; else SB_ERR_INCOMPLETE (with its error text).
  int _httpReplyResult(int sent);
  // The request text of a form post; -1 when it would pass sbProtocol::kMaxFormRequestBytes.
  int _httpBuildPostRequest(const char* path, const std::string& body, std::string& request) const;
  std::string _requestPath(const char* path) const;
  const char* _connectHost();
  void _httpPreprocessReply();
  int _httpCheckResponse();
  void _beginTransfer(const char* localFile, const char* remoteFile, unsigned long total);
  static int _progressStep(void* context, unsigned count);

  int m_nProxyEnabled;             // nonzero: connect to the proxy and use absolute request paths
  std::string m_strProxyAddress;   // proxy host name or numeric address
  int m_nProxyPort;                // proxy port (80)
  std::string m_strUsername;       // as given to the last HTTP_Login that did not return at once
  std::string m_strPassword;       // as above, clear text
  std::string m_strServer;         // service host, "name" or "name:port"
  int m_nServerPort;               // port when the host names none (80)
  std::string m_strServerAddress;  // copy of the server at each query, or its server_ip value
  int m_nFirstTime;                // first-time flag (1 until a query succeeded)
  std::string m_strClientType;     // client identity, e.g. "sbwin9x"
  uint16_t m_wClientMajor;         // client version, from the engine library's version record
  uint16_t m_wClientMinor;         // minor * 10 + third part
  int m_nForceUpgrade;             // "force_upgrade" of the last query
  std::string m_strUpgradeUrl;     // where the new client is
  std::string m_strUpgradeText;    // what the new client brings
  int m_nUpgradeAvailable;         // 1 when the service offers a newer client
  uint16_t m_wUpgradeMajor;        // version the service offers
  uint16_t m_wUpgradeMinor;
  std::string m_strSST;                // session token SST
  std::string m_strSID;                // session token SID
  std::string m_strLastHeader;         // header lines of the last reply, each followed by "\n"
  std::string m_strLastBody;           // body lines of the last reply, as received
  std::string m_strListing;            // script part of the last reply
  std::string m_strErrorText;          // last error or warning text for the user
  int m_nRequestDeadline;              // seconds: bound of the non-file part of an operation (with its retries)
  bool m_bRetries;                     // idempotent operations are retried
  int m_nLastFailure;                  // SB_FAIL_* of the last operation
  bool m_bServiceBusy;                 // the last reply was a 503 (worth another try)
  bool m_bFinalFailure;                // the last try failed in a way another try would repeat
  wsHttpClient* m_pClient;             // owned socket client
  SBNOTIFYCALLBACK m_pCallback;        // progress callback, or null
  _sb_notification_* m_pNotification;  // owned record handed to the callback
  void* m_pCallbackContext;            // its context
};
