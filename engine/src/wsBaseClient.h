// wsBaseClient: one blocking IPv4 TCP connection with a line reader that never reads past the line it
// returns, file send and receive in large blocks with paced progress hooks, and every wait bounded by the I/O
// time-out.
// Not locked: an object is used by one thread at a time, except Interrupt and ClearInterrupt, which any thread may
// call while another uses the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/winsock.h"

// A progress hook: called with its context and the bytes moved so far in the current transfer; 0 stops it.
typedef int (*WSPROGRESSHOOK)(void* context, unsigned total);

// How the last ReadLine or ReceiveToFile ended.
enum wsReadEnd {
  WS_READ_LINE = 0,     // the line ended with CR LF
  WS_READ_FULL = 1,     // the buffer filled before a line end came
  WS_READ_CLOSED = 2,   // the peer closed its side (a normal end of the stream)
  WS_READ_TIMEOUT = 3,  // nothing arrived within the time-out
  WS_READ_ERROR = 4,    // the connection failed (reset, no socket, ...)
  WS_READ_STOPPED = 5,  // ReceiveToFile: the receive hook stopped it, or the file failed
};

// Why the last wait of a request gave up (GetStopReason); WS_STOP_NONE while none did.
enum wsStopReason {
  WS_STOP_NONE = 0,
  WS_STOP_LINE = 1,         // nothing moved for the line (I/O) time-out
  WS_STOP_DEADLINE = 2,     // the request deadline passed outside a file transfer
  WS_STOP_RATE = 3,         // a file transfer fell below the minimum rate
  WS_STOP_INTERRUPTED = 4,  // Interrupt was called
};

class wsBaseClient {
 public:
  // Bytes a file transfer reads and writes at a time, from the file and from the socket.
  static constexpr int kBlockSize = 256 * 1024;
  // Least time between two progress calls of a transfer, except its first and its last (the whole size).
  static constexpr DWORD kProgressSpacingMs = 100;

  wsBaseClient();
  // Closes any connection and ends the socket layer use.
  virtual ~wsBaseClient();
  wsBaseClient(const wsBaseClient&) = delete;
  wsBaseClient& operator=(const wsBaseClient&) = delete;

  // Calls the receive hook with total (body bytes received so far); 1 without a hook; 0 asks to stop.
  virtual int OnReceiveProgress(unsigned total);
  // Calls the send hook with total (file bytes sent so far); 1 without a hook; 0 asks to stop.
  virtual int OnSendProgress(unsigned total);
  // Hooks for derived classes that nothing calls; they do nothing.
  virtual void OnReserved1(DWORD first, DWORD second);
  virtual void OnReserved2(DWORD value);
  virtual void OnReserved3(DWORD value);

  // Connects to a numeric IPv4 address text: 0 connected; 1 a socket is already open (nothing done); 2 no
  // socket could be made; 3 the connection was refused, failed or passed the I/O time-out (the socket stays
  // allocated until CloseConnection).
  int Connect(int port, const char* address, int family, int type);
  // Shuts both directions down and closes: 0, plus 1 when the shutdown failed and 2 when the close failed.
  // Nothing is done without an open socket. The socket is invalid afterwards.
  int CloseConnection();
  // Sends length bytes (length <= 0: the text length of data), resuming after partial sends; each wait is
  // bounded by the I/O time-out. Returns the bytes sent, or SOCKET_ERROR when the connection failed or
  // stalled (nothing is ever reported as sent that was not).
  int Send(const char* data, int length);
  int SendString(const char* text);
  // Sends a local file (DOS path) in blocks of kBlockSize, at most maxBytes bytes: 0 done, 1 the file cannot
  // be opened, 2 a send failed, 3 reading the file failed, 4 the send hook stopped it (also when it stopped at
  // the last figure). sent = bytes sent. OnSendProgress is called after the first block, then at most once
  // per kProgressSpacingMs, and at the end with the whole count.
  int SendFile(const char* path, unsigned& sent, uint64_t maxBytes = UINT64_MAX);
  // 0 when the socket becomes readable (or writable) within the time; 1 on time-out or error.
  int WaitReadable(int seconds, int microseconds);
  int WaitWritable(int seconds, int microseconds);
  // seconds > 0: waits for readability first and returns 0 on time-out; then one receive of at most size
  // bytes, returning its result (0 peer closed, SOCKET_ERROR failure).
  int Receive(char* buffer, int size, int seconds);
  // Reads one line into buffer (size bytes, one kept for the terminator) and returns its length, CR LF
  // included; never consumes a byte past the line's LF. A line longer than the buffer comes in pieces; a
  // time-out, the end of the stream or an error returns what was gathered (0 when nothing). seconds > 0
  // bounds each wait. GetReadEnd tells how it ended.
  int ReadLine(char* buffer, int size, int seconds);
  // Cuts a trailing CR LF, or one trailing CR or LF.
  static void TrimLineEnd(char* line);
  // Receives the rest of the stream into a file (DOS path): mode 1 creates or truncates, mode 2 appends.
  // 0 the peer closed the connection; 1 bad mode; 2 the file cannot be opened; 3 nothing arrived within
  // seconds (> 0); 4 a receive failed (Interrupt included); 5 a short write; 6 the receive hook stopped it
  // (also at the last figure). The file is closed in every case and keeps what was written. received = bytes
  // written (see also GetReceivedBytes). The stream is read and written in blocks of kBlockSize: one receive
  // per block while no bound is within a slice, with the socket's receive time-out of one slice in place of a
  // wait for readiness. OnReceiveProgress is called as OnSendProgress is by SendFile; the last call, with the
  // whole count, comes when the peer has closed.
  int ReceiveToFile(const char* path, int mode, unsigned& received, int seconds);
  // The first IPv4 address of name (the text after its last '@') as dotted text: 0 success; 1 it does not
  // fit outSize (terminator included); 2 the name is unknown or has no address, or the lookup did not answer
  // within seconds (the caller never waits longer; nothing is cached here).
  static int ResolveHost(const char* name, char* out, int outSize, int seconds = 30);
  // Nonzero when text is a numeric IPv4 address.
  static int IsDottedAddress(const char* text);
  // Copies field index (0-based; runs of delimiters make no empty fields; the terminator delimits too) of
  // text into out: 0 found and copied; 1 no such field or it does not fit (out is "" whenever outSize > 0).
  static int GetToken(const char* text, const char* delimiters, int index, char* out, int outSize);
  // Install, or with nulls remove, a hook.
  void SetReceiveHook(void* context, WSPROGRESSHOOK hook);
  void SetSendHook(void* context, WSPROGRESSHOOK hook);

  // Bound, in seconds, of the connect and of every send without progress (default 60; below 1 means 1).
  void SetIoTimeout(int seconds);
  int GetIoTimeout() const { return m_nIoTimeout; }
  // How the last ReadLine or ReceiveToFile ended (wsReadEnd).
  int GetReadEnd() const { return m_nReadEnd; }
  // Bytes the last ReceiveToFile wrote, without the 32-bit limit of its counter.
  uint64_t GetReceivedBytes() const { return m_ullReceived; }
  // Bytes the last SendFile sent, without the 32-bit limit of its counter.
  uint64_t GetSentBytes() const { return m_ullSent; }
  int IsConnected() const { return m_hSocket != INVALID_SOCKET; }

  // Ends the connection in progress at once (both directions are shut down, so a blocked connect, send or
  // receive returns failed; a Pause returns) and makes every later Connect fail with 3 until ClearInterrupt.
  // Safe from any thread while another thread uses the object.
  void Interrupt();
  void ClearInterrupt();
  int IsInterrupted() const;
  // Waits milliseconds, or less when Interrupt comes: 0 the time passed, 1 interrupted.
  int Pause(DWORD milliseconds);

  // The request deadline: from StartDeadline on, every wait outside a file transfer (and the connect) fails
  // once milliseconds have passed, not counting the time between BeginTransfer and EndTransfer. 0: none.
  void StartDeadline(DWORD milliseconds);
  void StopDeadline();
  // Milliseconds the deadline still leaves (UINT32_MAX without one).
  DWORD GetDeadlineLeft() const;
  // A file body is moving (BeginTransfer to EndTransfer): the deadline pauses, the minimum rate applies.
  void BeginTransfer();
  void EndTransfer();
  // A transfer fails when fewer than bytesPerSecond * windowSeconds bytes moved in the last windowSeconds
  // (judged once it is that old); 0 bytes per second turns the check off.
  void SetMinTransferRate(unsigned bytesPerSecond, int windowSeconds);
  // Why the last wait gave up (wsStopReason); cleared by Connect.
  int GetStopReason() const { return m_nStopReason; }

 protected:
  int m_nPort;                    // port of the last Connect
  char m_szAddress[32];           // numeric IPv4 address text of the last Connect
  int m_nFamily;                  // address family given to Connect
  int m_nType;                    // socket type given to Connect
  WSADATA m_wsaData;              // filled by the socket layer start-up (version 1.1 requested)
  int m_nStartup;                 // result of the start-up (recorded, not checked later)
  SOCKET m_hSocket;               // open connection, or INVALID_SOCKET
  WS_SOCKADDR_IN m_peer;          // peer address of the last Connect
  WSPROGRESSHOOK m_pReceiveHook;  // called by OnReceiveProgress
  void* m_pReceiveContext;        // its context
  WSPROGRESSHOOK m_pSendHook;     // called by OnSendProgress
  void* m_pSendContext;           // its context
  int m_nIoTimeout;               // seconds: connect and send bound
  int m_nReadEnd;                 // wsReadEnd of the last ReadLine or ReceiveToFile
  uint64_t m_ullReceived;         // bytes written by the last ReceiveToFile
  uint64_t m_ullSent;             // bytes sent by the last SendFile
  int m_nStopReason;              // wsStopReason of the last wait that gave up

  // Closes the connection without the orderly shutdown (the peer sees a reset). Nothing without a socket.
  void AbortConnection();
  // Waits until the socket is readable (or writable) in slices, so that the interrupt, the deadline and the
  // minimum rate are looked at while it waits: 0 ready; 1 gave up (m_nStopReason says why, WS_STOP_NONE for
  // a socket error). lineSeconds > 0 bounds the time since progressTick (the last progress).
  int AwaitReady(BOOL forWrite, int lineSeconds, DWORD progressTick);
  // Judges the bounds of AwaitReady once, without waiting, before a blocking send or receive that returns
  // within one slice (the socket's time-outs): 0 go ahead; 1 gave up (as AwaitReady). wholeBlock tells that no
  // bound comes within a slice, so the call may gather a whole block; when one does, AwaitReady waits for
  // readiness in the shorter slices it needs, and the call should take only what is there.
  int ReadyForBlock(BOOL forWrite, int lineSeconds, DWORD progressTick, bool& wholeBlock);

 private:
  int _judgeBounds(int lineSeconds, DWORD progressTick, DWORD now, DWORD* room);
  mutable std::mutex m_interruptLock;         // guards changes of m_hSocket (against Interrupt) and m_bInterrupted
  std::condition_variable m_interruptSignal;  // wakes Pause when Interrupt comes
  bool m_bInterrupted;                        // Interrupt was called and not yet cleared
  bool m_bDeadline;                           // a request deadline runs
  DWORD m_dwDeadlineStart;                    // tick it counts from (moved on by the time of each transfer)
  DWORD m_dwDeadlineMs;                       // its length
  bool m_bTransfer;                           // between BeginTransfer and EndTransfer
  DWORD m_dwTransferStart;                    // tick of BeginTransfer
  unsigned m_nMinRate;                        // bytes per second a transfer must keep up (0: no check)
  DWORD m_dwRateWindowMs;                     // over this window
  uint64_t m_ullMoved;                        // bytes the current transfer moved
  std::deque<std::pair<DWORD, uint64_t>> m_rateSamples;  // (tick, m_ullMoved then), a few per window

  std::unique_ptr<char[]> m_pBlock;  // the transfer block, made by the first transfer
  DWORD m_dwReceiveTimeoutMs;        // the socket's receive time-out as last set
  bool m_bProgressShown;             // the current transfer made a progress call
  uint64_t m_ullProgressShown;       // the count of its last progress call
  DWORD m_dwProgressTick;            // tick of its last progress call

  int _wait(int seconds, int microseconds, BOOL forWrite);
  // The transfer block, or null when it cannot be made.
  char* _block();
  // Sets the socket's receive time-out when it differs from the one set.
  void _setReceiveTimeout(DWORD milliseconds);
  // Starts the progress pacing of a transfer.
  void _startProgress();
  // True when a progress call with total is due: the first of a transfer, one kProgressSpacingMs after the
  // last, or with last set (the transfer's end) one whose count was not shown yet. Records it as shown.
  bool _progressDue(uint64_t total, bool last);
  int _consume(char* buffer, int count);
  // Counts bytes a transfer moved, for the rate check.
  void _moved(uint64_t bytes);
  // True when the transfer is at least a window old and moved less than the window asks.
  bool _rateTooLow(DWORD now);
};
