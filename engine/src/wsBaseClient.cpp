// wsBaseClient: one blocking TCP connection, its peeking line reader and its block-wise file transfers.
// Not locked: one thread at a time.
#include "wsBaseClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/wintime.h"

namespace {

// Longest single wait of a connection: waits are cut into slices this long so that a deadline or a transfer
// rate is judged while nothing arrives, and blocking sends give the loop back as often.
const DWORD kSliceMs = 200;
// Rate samples per window: the window judged is at most one sample spacing longer than asked.
const DWORD kSamplesPerWindow = 16;

}  // namespace

wsBaseClient::wsBaseClient()
    : m_nPort(0),
      m_nFamily(WS_AF_INET),
      m_nType(WS_SOCK_STREAM),
      m_nStartup(0),
      m_hSocket(INVALID_SOCKET),
      m_pReceiveHook(nullptr),
      m_pReceiveContext(nullptr),
      m_pSendHook(nullptr),
      m_pSendContext(nullptr),
      m_nIoTimeout(60),
      m_nReadEnd(WS_READ_LINE),
      m_ullReceived(0),
      m_ullSent(0),
      m_nStopReason(WS_STOP_NONE),
      m_bInterrupted(false),
      m_bDeadline(false),
      m_dwDeadlineStart(0),
      m_dwDeadlineMs(0),
      m_bTransfer(false),
      m_dwTransferStart(0),
      m_nMinRate(1024),
      m_dwRateWindowMs(30000),
      m_ullMoved(0),
      m_dwReceiveTimeoutMs(0),
      m_bProgressShown(false),
      m_ullProgressShown(0),
      m_dwProgressTick(0) {
  m_szAddress[0] = '\0';
  std::memset(&m_peer, 0, sizeof m_peer);
  m_nStartup = platform::WsStartup(WS_MAKEWORD(1, 1), &m_wsaData);
}

wsBaseClient::~wsBaseClient() {
  CloseConnection();
  platform::WsCleanup();
}

int wsBaseClient::OnReceiveProgress(unsigned total) {
  return m_pReceiveHook ? m_pReceiveHook(m_pReceiveContext, total) : 1;
}

int wsBaseClient::OnSendProgress(unsigned total) { return m_pSendHook ? m_pSendHook(m_pSendContext, total) : 1; }

void wsBaseClient::OnReserved1(DWORD, DWORD) {}
void wsBaseClient::OnReserved2(DWORD) {}
void wsBaseClient::OnReserved3(DWORD) {}

void wsBaseClient::SetIoTimeout(int seconds) { m_nIoTimeout = seconds < 1 ? 1 : seconds; }

int wsBaseClient::Connect(int port, const char* address, int family, int type) {
  if (m_hSocket != INVALID_SOCKET) return 1;
  m_nStopReason = WS_STOP_NONE;
  m_nPort = port;
  m_nFamily = family;
  m_nType = type;
  m_szAddress[0] = '\0';
  if (address && std::strlen(address) < sizeof m_szAddress) std::strcpy(m_szAddress, address);
  {
    std::lock_guard<std::mutex> lock(m_interruptLock);
    if (m_bInterrupted) {
      platform::WsSetLastError(WSAEINTR);
      return 3;
    }
    m_hSocket = platform::WsSocket(family, type, 0);
  }
  if (m_hSocket == INVALID_SOCKET) return 2;
  m_dwReceiveTimeoutMs = 0;
  // The send time-out bounds the connect (by the I/O time-out and what the deadline leaves); the receive
  // time-out is a backstop for every receive (a file body sets one slice while it is received).
  DWORD ms = static_cast<DWORD>(m_nIoTimeout) * 1000u;
  DWORD left = GetDeadlineLeft();
  if (left == 0) {
    m_nStopReason = WS_STOP_DEADLINE;
    platform::WsSetLastError(WSAETIMEDOUT);
    return 3;
  }
  DWORD connectMs = std::min(ms, left);
  platform::WsSetSockOpt(m_hSocket, WS_SOL_SOCKET, WS_SO_SNDTIMEO, reinterpret_cast<const char*>(&connectMs),
                         sizeof connectMs);
  platform::WsSetSockOpt(m_hSocket, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  m_dwReceiveTimeoutMs = ms;
  std::memset(&m_peer, 0, sizeof m_peer);
  m_peer.sin_family = static_cast<int16_t>(family);
  m_peer.sin_port = platform::WsHtons(static_cast<uint16_t>(port));
  m_peer.sin_addr = platform::WsInetAddr(m_szAddress);
  if (m_peer.sin_addr == WS_INADDR_NONE || port <= 0 || port > 65535) return 3;
  if (platform::WsConnect(m_hSocket, &m_peer, sizeof m_peer) != 0) {
    if (platform::WsGetLastError() == WSAETIMEDOUT) m_nStopReason = connectMs < ms ? WS_STOP_DEADLINE : WS_STOP_LINE;
    if (IsInterrupted()) m_nStopReason = WS_STOP_INTERRUPTED;
    return 3;
  }
  // An interrupt that came while connecting may have found the socket not yet connected.
  if (IsInterrupted()) {
    m_nStopReason = WS_STOP_INTERRUPTED;
    return 3;
  }
  // From now on a blocked send gives the loop back after a slice, so Send can judge its own bounds.
  DWORD slice = kSliceMs;
  platform::WsSetSockOpt(m_hSocket, WS_SOL_SOCKET, WS_SO_SNDTIMEO, reinterpret_cast<const char*>(&slice), sizeof slice);
  return 0;
}

void wsBaseClient::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(m_interruptLock);
    m_bInterrupted = true;
    if (m_hSocket != INVALID_SOCKET) platform::WsShutdown(m_hSocket, WS_SD_BOTH);
  }
  m_interruptSignal.notify_all();
}

void wsBaseClient::ClearInterrupt() {
  std::lock_guard<std::mutex> lock(m_interruptLock);
  m_bInterrupted = false;
}

int wsBaseClient::IsInterrupted() const {
  std::lock_guard<std::mutex> lock(m_interruptLock);
  return m_bInterrupted ? 1 : 0;
}

int wsBaseClient::Pause(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_interruptLock);
  return m_interruptSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_bInterrupted; })
             ? 1
             : 0;
}

void wsBaseClient::StartDeadline(DWORD milliseconds) {
  m_bTransfer = false;
  m_bDeadline = milliseconds > 0;
  m_dwDeadlineStart = GetTickCount();
  m_dwDeadlineMs = milliseconds;
}

void wsBaseClient::StopDeadline() { m_bDeadline = false; }

DWORD wsBaseClient::GetDeadlineLeft() const {
  if (!m_bDeadline) return UINT32_MAX;
  // A transfer in progress does not count: the deadline stands where the transfer began.
  DWORD used = (m_bTransfer ? m_dwTransferStart : GetTickCount()) - m_dwDeadlineStart;
  return used >= m_dwDeadlineMs ? 0 : m_dwDeadlineMs - used;
}

void wsBaseClient::BeginTransfer() {
  m_bTransfer = true;
  m_dwTransferStart = GetTickCount();
  m_ullMoved = 0;
  m_rateSamples.clear();
  m_rateSamples.emplace_back(m_dwTransferStart, 0);
}

void wsBaseClient::EndTransfer() {
  if (!m_bTransfer) return;
  m_bTransfer = false;
  m_dwDeadlineStart += GetTickCount() - m_dwTransferStart;
}

void wsBaseClient::SetMinTransferRate(unsigned bytesPerSecond, int windowSeconds) {
  m_nMinRate = bytesPerSecond;
  m_dwRateWindowMs = static_cast<DWORD>(windowSeconds < 1 ? 1 : windowSeconds) * 1000u;
}

void wsBaseClient::_moved(uint64_t bytes) {
  if (!m_bTransfer) return;
  m_ullMoved += bytes;
  DWORD now = GetTickCount();
  DWORD spacing = std::max<DWORD>(m_dwRateWindowMs / kSamplesPerWindow, 1);
  if (m_rateSamples.empty() || now - m_rateSamples.back().first >= spacing) m_rateSamples.emplace_back(now, m_ullMoved);
}

bool wsBaseClient::_rateTooLow(DWORD now) {
  if (m_nMinRate == 0 || now - m_dwTransferStart < m_dwRateWindowMs) return false;
  // The newest sample at or before the window's start tells what had moved by then.
  DWORD windowStart = now - m_dwRateWindowMs;
  while (m_rateSamples.size() >= 2 && static_cast<int32_t>(m_rateSamples[1].first - windowStart) <= 0) {
    m_rateSamples.pop_front();
  }
  uint64_t before = m_rateSamples.empty() ? 0 : m_rateSamples.front().second;
  uint64_t wanted = static_cast<uint64_t>(m_nMinRate) * (m_dwRateWindowMs / 1000u);
  return m_ullMoved - before < wanted;
}

// The bounds of a wait, judged at now: 1 when one is reached (m_nStopReason says which), else 0 with *room the
// milliseconds until the nearest one (UINT32_MAX when none).
int wsBaseClient::_judgeBounds(int lineSeconds, DWORD progressTick, DWORD now, DWORD* room) {
  *room = UINT32_MAX;
  if (IsInterrupted()) {
    m_nStopReason = WS_STOP_INTERRUPTED;
    return 1;
  }
  if (m_hSocket == INVALID_SOCKET) {
    m_nStopReason = WS_STOP_NONE;
    return 1;
  }
  if (lineSeconds > 0) {
    DWORD limit = static_cast<DWORD>(lineSeconds) * 1000u;
    DWORD used = now - progressTick;
    if (used >= limit) {
      m_nStopReason = WS_STOP_LINE;
      return 1;
    }
    *room = limit - used;
  }
  if (m_bDeadline && !m_bTransfer) {
    DWORD left = GetDeadlineLeft();
    if (left == 0) {
      m_nStopReason = WS_STOP_DEADLINE;
      return 1;
    }
    *room = std::min(*room, left);
  }
  if (m_bTransfer && _rateTooLow(now)) {
    m_nStopReason = WS_STOP_RATE;
    return 1;
  }
  return 0;
}

int wsBaseClient::AwaitReady(BOOL forWrite, int lineSeconds, DWORD progressTick) {
  for (;;) {
    DWORD room = 0;
    if (_judgeBounds(lineSeconds, progressTick, GetTickCount(), &room) != 0) return 1;
    DWORD slice = std::min<DWORD>(kSliceMs, room);
    WS_TIMEVAL limit{static_cast<long>(slice / 1000u), static_cast<long>((slice % 1000u) * 1000u)};
    int ready = platform::WsSelect(m_hSocket, forWrite, &limit);
    if (ready == 1) return 0;
    if (ready == SOCKET_ERROR) {
      m_nStopReason = WS_STOP_NONE;
      return 1;
    }
  }
}

int wsBaseClient::ReadyForBlock(BOOL forWrite, int lineSeconds, DWORD progressTick, bool& wholeBlock) {
  wholeBlock = false;
  DWORD room = 0;
  if (_judgeBounds(lineSeconds, progressTick, GetTickCount(), &room) != 0) return 1;
  if (room >= kSliceMs) {
    wholeBlock = true;
    return 0;
  }
  // A bound ends within the slice: it is kept to the millisecond by a wait for readiness.
  return AwaitReady(forWrite, lineSeconds, progressTick);
}

char* wsBaseClient::_block() {
  if (!m_pBlock) m_pBlock.reset(new (std::nothrow) char[kBlockSize]);
  return m_pBlock.get();
}

void wsBaseClient::_setReceiveTimeout(DWORD milliseconds) {
  if (m_hSocket == INVALID_SOCKET || milliseconds == m_dwReceiveTimeoutMs) return;
  if (platform::WsSetSockOpt(m_hSocket, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                             sizeof milliseconds) == 0) {
    m_dwReceiveTimeoutMs = milliseconds;
  }
}

void wsBaseClient::_startProgress() {
  m_bProgressShown = false;
  m_ullProgressShown = 0;
  m_dwProgressTick = GetTickCount();
}

bool wsBaseClient::_progressDue(uint64_t total, bool last) {
  DWORD now = GetTickCount();
  if (last ? total == m_ullProgressShown : (m_bProgressShown && now - m_dwProgressTick < kProgressSpacingMs)) {
    return false;
  }
  m_bProgressShown = true;
  m_ullProgressShown = total;
  m_dwProgressTick = now;
  return true;
}

void wsBaseClient::AbortConnection() {
  std::lock_guard<std::mutex> lock(m_interruptLock);
  if (m_hSocket == INVALID_SOCKET) return;
  WS_LINGER abortive{1, 0};
  platform::WsSetSockOpt(m_hSocket, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<const char*>(&abortive),
                         sizeof abortive);
  platform::WsCloseSocket(m_hSocket);
  m_hSocket = INVALID_SOCKET;
}

int wsBaseClient::CloseConnection() {
  // Under the lock, so Interrupt never shuts down a socket number that a close has just given back.
  std::lock_guard<std::mutex> lock(m_interruptLock);
  if (m_hSocket == INVALID_SOCKET) return 0;
  int result = 0;
  if (m_nType == WS_SOCK_STREAM && platform::WsShutdown(m_hSocket, WS_SD_BOTH) != 0) result += 1;
  if (platform::WsCloseSocket(m_hSocket) != 0) result += 2;
  m_hSocket = INVALID_SOCKET;
  return result;
}

int wsBaseClient::Send(const char* data, int length) {
  if (!data) data = "";
  if (length <= 0) length = static_cast<int>(std::strlen(data));
  if (m_hSocket == INVALID_SOCKET) {
    platform::WsSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  int done = 0;
  DWORD progress = GetTickCount();
  while (done < length) {
    // No wait for room first: each send gives the loop back after a slice without progress (the send
    // time-out set at connect), and the bounds are judged between the sends.
    bool wholeBlock = false;
    if (ReadyForBlock(TRUE, m_nIoTimeout, progress, wholeBlock) != 0) {
      platform::WsSetLastError(m_nStopReason == WS_STOP_INTERRUPTED ? WSAEINTR : WSAETIMEDOUT);
      return SOCKET_ERROR;
    }
    int sent = platform::WsSend(m_hSocket, data + done, length - done, 0);
    if (sent == SOCKET_ERROR && platform::WsGetLastError() == WSAETIMEDOUT) continue;
    if (sent == SOCKET_ERROR) return SOCKET_ERROR;
    if (sent == 0) {
      platform::WsSetLastError(WSAECONNRESET);
      return SOCKET_ERROR;
    }
    done += sent;
    progress = GetTickCount();
    _moved(static_cast<uint64_t>(sent));
  }
  return done;
}

int wsBaseClient::SendString(const char* text) { return Send(text, -1); }

int wsBaseClient::SendFile(const char* path, unsigned& sent, uint64_t maxBytes) {
  sent = 0;
  m_ullSent = 0;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  char* block = _block();
  if (!block) {
    CloseHandle(file);
    return 3;
  }
  _startProgress();
  uint64_t total = 0;
  int result = 0;
  while (total < maxBytes) {
    DWORD want = static_cast<DWORD>(maxBytes - total < kBlockSize ? maxBytes - total : kBlockSize);
    DWORD got = 0;
    if (!ReadFile(file, block, want, &got, nullptr)) {
      result = 3;
      break;
    }
    if (got == 0) break;
    if (Send(block, static_cast<int>(got)) != static_cast<int>(got)) {
      result = 2;
      break;
    }
    total += got;
    m_ullSent = total;
    sent = static_cast<unsigned>(total);
    if (_progressDue(total, false) && OnSendProgress(sent) == 0) {
      result = 4;
      break;
    }
  }
  // The whole count is always shown, and the hook may still stop the transfer there.
  if (result == 0 && _progressDue(total, true) && OnSendProgress(sent) == 0) result = 4;
  CloseHandle(file);
  return result;
}

int wsBaseClient::_wait(int seconds, int microseconds, BOOL forWrite) {
  if (m_hSocket == INVALID_SOCKET) return 1;
  WS_TIMEVAL limit{seconds < 0 ? 0 : seconds, microseconds < 0 ? 0 : microseconds};
  return platform::WsSelect(m_hSocket, forWrite, &limit) == 1 ? 0 : 1;
}

int wsBaseClient::WaitReadable(int seconds, int microseconds) { return _wait(seconds, microseconds, FALSE); }

int wsBaseClient::WaitWritable(int seconds, int microseconds) { return _wait(seconds, microseconds, TRUE); }

int wsBaseClient::Receive(char* buffer, int size, int seconds) {
  if (seconds > 0 && WaitReadable(seconds, 0) != 0) return 0;
  if (m_hSocket == INVALID_SOCKET) return SOCKET_ERROR;
  return platform::WsRecv(m_hSocket, buffer, size, 0);
}

// Takes exactly count bytes that a peek has shown to be waiting. Returns 0, or 1 when the socket failed.
int wsBaseClient::_consume(char* buffer, int count) {
  while (count > 0) {
    int got = platform::WsRecv(m_hSocket, buffer, count, 0);
    if (got <= 0) return 1;
    buffer += got;
    count -= got;
  }
  return 0;
}

int wsBaseClient::ReadLine(char* buffer, int size, int seconds) {
  m_nReadEnd = WS_READ_ERROR;
  if (!buffer || size < 1) return 0;
  buffer[0] = '\0';
  if (m_hSocket == INVALID_SOCKET) return 0;
  int gathered = 0;
  while (gathered < size - 1) {
    if (AwaitReady(FALSE, seconds, GetTickCount()) != 0) {
      m_nReadEnd =
          m_nStopReason == WS_STOP_NONE || m_nStopReason == WS_STOP_INTERRUPTED ? WS_READ_ERROR : WS_READ_TIMEOUT;
      break;
    }
    int peeked = platform::WsRecv(m_hSocket, buffer + gathered, size - 1 - gathered, WS_MSG_PEEK);
    if (peeked == 0) {
      m_nReadEnd = WS_READ_CLOSED;
      break;
    }
    if (peeked < 0) {
      m_nReadEnd = platform::WsGetLastError() == WSAETIMEDOUT ? WS_READ_TIMEOUT : WS_READ_ERROR;
      break;
    }
    // The first CR LF of this line, also when its CR came with an earlier round.
    int end = -1;
    for (int i = gathered > 0 ? gathered - 1 : 0; i + 1 < gathered + peeked; ++i) {
      if (buffer[i] == '\r' && buffer[i + 1] == '\n') {
        end = i + 2;
        break;
      }
    }
    int take = end >= 0 ? end - gathered : peeked;
    if (_consume(buffer + gathered, take) != 0) {
      m_nReadEnd = WS_READ_ERROR;
      break;
    }
    gathered += take;
    if (end >= 0) {
      buffer[gathered] = '\0';
      m_nReadEnd = WS_READ_LINE;
      return gathered;
    }
    m_nReadEnd = WS_READ_FULL;
  }
  buffer[gathered] = '\0';
  return gathered;
}

void wsBaseClient::TrimLineEnd(char* line) {
  if (!line) return;
  size_t length = std::strlen(line);
  if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
    line[length - 2] = '\0';
  } else if (length >= 1 && (line[length - 1] == '\r' || line[length - 1] == '\n')) {
    line[length - 1] = '\0';
  }
}

int wsBaseClient::ReceiveToFile(const char* path, int mode, unsigned& received, int seconds) {
  received = 0;
  m_ullReceived = 0;
  m_nReadEnd = WS_READ_STOPPED;
  if (mode != 1 && mode != 2) return 1;
  HANDLE file =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, mode == 1 ? CREATE_ALWAYS : OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  if (mode == 2) {
    LONG high = 0;
    SetFilePointer(file, 0, &high, FILE_END);
  }
  char* block = _block();
  if (!block) {
    CloseHandle(file);
    m_nReadEnd = WS_READ_ERROR;
    return 4;
  }
  _startProgress();
  // A receive that finds nothing gives the loop back after a slice, so the bounds are judged between receives.
  _setReceiveTimeout(kSliceMs);
  DWORD progressTick = GetTickCount();
  int result = 0;
  for (;;) {
    bool wholeBlock = false;
    if (ReadyForBlock(FALSE, seconds, progressTick, wholeBlock) != 0) {
      bool timedOut = m_nStopReason != WS_STOP_NONE && m_nStopReason != WS_STOP_INTERRUPTED;
      m_nReadEnd = timedOut ? WS_READ_TIMEOUT : WS_READ_ERROR;
      result = timedOut ? 3 : 4;
      break;
    }
    // A whole block returns once it is full, the stream ends, or a slice passed with a part of it.
    int got = platform::WsRecv(m_hSocket, block, kBlockSize, wholeBlock ? WS_MSG_WAITALL : 0);
    if (got == 0 && IsInterrupted()) {
      // The interrupt's shutdown reads as an end of the stream: the body is not whole.
      m_nStopReason = WS_STOP_INTERRUPTED;
      m_nReadEnd = WS_READ_ERROR;
      result = 4;
      break;
    }
    if (got == 0) {
      m_nReadEnd = WS_READ_CLOSED;
      if (_progressDue(m_ullReceived, true) && OnReceiveProgress(received) == 0) {
        m_nReadEnd = WS_READ_STOPPED;
        result = 6;
      }
      break;
    }
    if (got < 0) {
      // A slice without bytes: the bounds are judged again before the next receive.
      if (platform::WsGetLastError() == WSAETIMEDOUT) continue;
      m_nReadEnd = WS_READ_ERROR;
      result = 4;
      break;
    }
    DWORD written = 0;
    if (!WriteFile(file, block, static_cast<DWORD>(got), &written, nullptr) || written != static_cast<DWORD>(got)) {
      m_ullReceived += written;
      received = static_cast<unsigned>(m_ullReceived);
      result = 5;
      break;
    }
    m_ullReceived += written;
    received = static_cast<unsigned>(m_ullReceived);
    progressTick = GetTickCount();
    _moved(written);
    if (_progressDue(m_ullReceived, false) && OnReceiveProgress(received) == 0) {
      result = 6;
      break;
    }
  }
  // Later receives wait for their bytes again up to the I/O time-out.
  _setReceiveTimeout(static_cast<DWORD>(m_nIoTimeout) * 1000u);
  CloseHandle(file);
  return result;
}

int wsBaseClient::ResolveHost(const char* name, char* out, int outSize, int seconds) {
  if (out && outSize > 0) out[0] = '\0';
  if (!name) return 2;
  const char* at = std::strrchr(name, '@');
  if (at) name = at + 1;
  WS_HOSTENT* host = platform::WsGetHostByNameWithin(name, (seconds < 1 ? 1 : seconds) * 1000);
  if (!host || !host->h_addr_list || !host->h_addr_list[0]) return 2;
  uint32_t address;
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  const char* text = platform::WsInetNtoa(address);
  if (!out || static_cast<int>(std::strlen(text)) + 1 > outSize) return 1;
  std::strcpy(out, text);
  return 0;
}

int wsBaseClient::IsDottedAddress(const char* text) { return platform::WsInetAddr(text) != WS_INADDR_NONE; }

int wsBaseClient::GetToken(const char* text, const char* delimiters, int index, char* out, int outSize) {
  if (out && outSize > 0) out[0] = '\0';
  if (!text || index < 0) return 1;
  if (!delimiters) delimiters = "";
  int field = 0;
  const char* p = text;
  for (;;) {
    while (*p && std::strchr(delimiters, *p)) ++p;
    if (!*p) return 1;
    const char* start = p;
    while (*p && !std::strchr(delimiters, *p)) ++p;
    if (field++ == index) {
      int length = static_cast<int>(p - start);
      if (!out || length + 1 > outSize) return 1;
      std::memcpy(out, start, static_cast<size_t>(length));
      out[length] = '\0';
      return 0;
    }
  }
}

void wsBaseClient::SetReceiveHook(void* context, WSPROGRESSHOOK hook) {
  m_pReceiveContext = context;
  m_pReceiveHook = hook;
}

void wsBaseClient::SetSendHook(void* context, WSPROGRESSHOOK hook) {
  m_pSendContext = context;
  m_pSendHook = hook;
}
