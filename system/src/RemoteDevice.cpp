// The driver's device for other processes (RemoteDevice.h): calls made on skybind's handle with the client's
// bytes, the trace drain read into skybind's buffer, the drain routine relayed by a thread of this session.
// Threading: g_relayMutex guards the session table; g_drainMutex serialises the drain registrations of all
// sessions with the record of which one holds the driver's registration.
#include "RemoteDevice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/ifs.h"
#include "platform/sync.h"
#include "tsNpFsd.h"

static_assert(WNET_TRACE_READ == VXD_IOCTL_TRACE_READ && WNET_TRACE_APC == VXD_IOCTL_TRACE_APC,
              "the socket's trace codes are the driver's");
static_assert(WNET_CHANNEL_FIRST == VXD_IOCTL_EXPLORE_REGISTER && WNET_CHANNEL_LAST == VXD_IOCTL_MKDIR_DONE,
              "the socket's channel range is the driver's");
static_assert(WNET_TRACE_BYTES == TRACE_RING_BYTES && WNET_TRACE_RECORD_BYTES == TRACE_RECORD_SIZE,
              "the drain buffer is the driver's ring");

namespace skybind {

namespace {

constexpr size_t kSlot = sizeof(ULONG_PTR);

std::mutex g_relayMutex;                              // guards g_sessions and every session's m_nRelayId
std::map<uint64_t, RemoteDeviceSession*> g_sessions;  // live sessions by serial
std::atomic<uint64_t> g_nextSerial{1};
std::mutex g_drainMutex;    // serialises remote drain registrations and g_drainOwner
uint64_t g_drainOwner = 0;  // the session whose relay the driver holds, 0 for none

ULONG_PTR _slot(const std::vector<BYTE>& bytes, size_t index) {
  ULONG_PTR value = 0;
  if (bytes.size() >= (index + 1) * kSlot) std::memcpy(&value, bytes.data() + index * kSlot, kSlot);
  return value;
}

void _setSlot(std::vector<BYTE>& bytes, size_t index, ULONG_PTR value) {
  if (bytes.size() >= (index + 1) * kSlot) std::memcpy(bytes.data() + index * kSlot, &value, kSlot);
}

// One call on the handle: 0 or the error, *bytes what the driver returned.
DWORD _call(HANDLE device, DWORD code, std::vector<BYTE>* input, bool hasInput, std::vector<BYTE>* output,
            bool hasOutput, DWORD* bytes) {
  *bytes = 0;
  BOOL ok = platform::IfsDeviceIoControl(
      device, code, hasInput ? input->data() : nullptr, hasInput ? static_cast<DWORD>(input->size()) : 0,
      hasOutput ? output->data() : nullptr, hasOutput ? static_cast<DWORD>(output->size()) : 0, bytes);
  if (ok) return 0;
  DWORD error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

void _result(platform::WNetMessage* reply, DWORD result) { reply->m_fields.emplace_back(std::to_string(result)); }

}  // namespace

// A call handed to the relay thread, so the driver records that thread as the drain routine's.
struct RemoteDeviceSession::RegisterJob {
  HANDLE m_hDevice;
  std::vector<BYTE>* m_pInput;
  std::vector<BYTE>* m_pOutput;
  bool m_bHasOutput;
  DWORD m_nBytes = 0;
  DWORD m_nError = 0;
  HANDLE m_hDone;  // set when the call has returned
};

RemoteDeviceSession::RemoteDeviceSession(std::function<bool(const platform::WNetMessage&)> send)
    : m_send(std::move(send)), m_nSerial(g_nextSerial.fetch_add(1)) {
  std::lock_guard<std::mutex> lock(g_relayMutex);
  g_sessions[m_nSerial] = this;
}

RemoteDeviceSession::~RemoteDeviceSession() {
  try {
    _closeDevice();
  } catch (...) {
    // Nothing here allocates; the handle is gone either way.
  }
  std::lock_guard<std::mutex> lock(g_relayMutex);
  g_sessions.erase(m_nSerial);
}

void RemoteDeviceSession::Open(const platform::WNetMessage& request, platform::WNetMessage* reply) {
  if (IsOpen()) return _result(reply, ERROR_TOO_MANY_OPEN_FILES);
  // Only the driver: another device's records (the DOS-call device's) carry addresses no copy can stand for.
  std::string name = request.Text(0);
  if (platform::IfsDeviceName(name.c_str()) != WNET_REMOTE_DEVICE) return _result(reply, ERROR_FILE_NOT_FOUND);
  HANDLE device = platform::IfsOpenDevice(name.c_str());
  if (device == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return _result(reply, error ? error : ERROR_GEN_FAILURE);
  }
  m_hDevice = device;
  _result(reply, 0);
}

void RemoteDeviceSession::Close(platform::WNetMessage* reply) {
  _closeDevice();
  _result(reply, 0);
}

void RemoteDeviceSession::Control(const platform::WNetMessage& request, platform::WNetMessage* reply) {
  if (!IsOpen()) return _result(reply, ERROR_INVALID_HANDLE);
  DWORD code = request.Number(0);
  // The platform's own open and close notices are not the client's to send.
  if (code == DIOC_OPEN || code == DIOC_CLOSEHANDLE) return _result(reply, ERROR_INVALID_PARAMETER);
  // The ring-3 channels belong to the request servicer in this process: another process can neither register
  // (its events are not ours) nor complete a request it was never given.
  if (code >= WNET_CHANNEL_FIRST && code <= WNET_CHANNEL_LAST) return _result(reply, ERROR_NOT_SUPPORTED);
  std::optional<std::string> inField = request.m_fields.size() > 1 ? request.m_fields[1] : std::optional<std::string>();
  bool hasInput = inField.has_value();
  bool hasOutput = request.m_fields.size() > 2 && request.m_fields[2].has_value();
  DWORD outSize = hasOutput ? request.Number(2) : 0;
  if ((hasInput && inField->size() > WNET_MAX_DEVICE_BUFFER) || outSize > WNET_MAX_DEVICE_BUFFER) {
    return _result(reply, ERROR_INVALID_PARAMETER);
  }
  std::vector<BYTE> input;
  if (hasInput) input.assign(inField->begin(), inField->end());
  std::vector<BYTE> output(outSize, 0);
  const std::vector<BYTE> original = input;
  std::vector<BYTE> trace;
  DWORD bytes = 0;
  DWORD error = 0;
  bool addressCode = code == WNET_TRACE_READ || code == WNET_TRACE_APC;

  if (code == WNET_TRACE_READ && _slot(input, 1) != 0) {
    trace.assign(WNET_TRACE_BYTES, 0);
    _setSlot(input, 1, reinterpret_cast<ULONG_PTR>(trace.data()));
  }
  if (code == WNET_TRACE_APC) {
    std::lock_guard<std::mutex> drain(g_drainMutex);
    bool registering = _slot(input, 1) != 0;
    if (registering) {
      _setSlot(input, 1, reinterpret_cast<ULONG_PTR>(&RemoteDeviceSession::_relayDrain));
      _setSlot(input, 2, static_cast<ULONG_PTR>(m_nSerial));
      if (!_startRelay()) return _result(reply, ERROR_NOT_ENOUGH_MEMORY);
      RegisterJob job{m_hDevice, &input, &output, hasOutput, 0, 0, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
      if (!job.m_hDone) return _result(reply, ERROR_NOT_ENOUGH_MEMORY);
      if (!QueueUserAPC(&RemoteDeviceSession::_registerOnRelay, m_hRelay, reinterpret_cast<ULONG_PTR>(&job))) {
        CloseHandle(job.m_hDone);
        return _result(reply, ERROR_NOT_ENOUGH_MEMORY);
      }
      // The relay thread only waits alertably and runs this session's routines: the call comes.
      WaitForSingleObject(job.m_hDone, INFINITE);
      CloseHandle(job.m_hDone);
      bytes = job.m_nBytes;
      error = job.m_nError;
    } else if (g_drainOwner == m_nSerial || input.size() < 3 * kSlot) {
      _setSlot(input, 2, 0);
      error = _call(m_hDevice, code, &input, hasInput, &output, hasOutput, &bytes);
    }
    // else: a withdrawal by a client whose relay the driver does not hold leaves the registration in force (it
    // may be skybind's own log drain) and succeeds: there is nothing of this client's to withdraw.

    // A registration needs all three slots; its success replaced whatever the driver held.
    if (error == 0 && input.size() >= 3 * kSlot) {
      if (registering) {
        g_drainOwner = m_nSerial;
        m_nDrainSite = _slot(input, 0);
      } else if (g_drainOwner == m_nSerial) {
        g_drainOwner = 0;
      }
    }
  } else {
    error = _call(m_hDevice, code, &input, hasInput, &output, hasOutput, &bytes);
  }

  _result(reply, error);
  reply->m_fields.emplace_back(std::to_string(bytes));
  // The address slots go back as the client sent them; buffered codes return the input as the driver left it.
  const std::vector<BYTE>& inputAfter = addressCode ? original : input;
  reply->m_fields.push_back(hasInput ? std::optional<std::string>(std::string(inputAfter.begin(), inputAfter.end()))
                                     : std::nullopt);
  reply->m_fields.push_back(hasOutput ? std::optional<std::string>(std::string(output.begin(), output.end()))
                                      : std::nullopt);
  if (error == 0 && !trace.empty() && bytes >= sizeof(DWORD) && output.size() >= sizeof(DWORD)) {
    DWORD count = 0;
    std::memcpy(&count, output.data(), sizeof count);
    size_t size = std::min<size_t>(count, WNET_TRACE_BYTES / WNET_TRACE_RECORD_BYTES) * WNET_TRACE_RECORD_BYTES;
    reply->m_fields.emplace_back(std::string(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(size)));
  }
}

bool RemoteDeviceSession::_startRelay() {
  if (m_hRelay) return true;
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!stop) return false;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &RemoteDeviceSession::_relayThread, stop, CREATE_SUSPENDED, &id);
  if (!thread) {
    CloseHandle(stop);
    return false;
  }
  // Announced before it runs, so the driver can queue the drain routine to it as soon as it registers.
  platform::IfsRegisterRing3Thread(id, thread);
  {
    std::lock_guard<std::mutex> lock(g_relayMutex);
    m_nRelayId = id;
  }
  m_hRelay = thread;
  m_hRelayStop = stop;
  ResumeThread(thread);
  return true;
}

void RemoteDeviceSession::_closeDevice() {
  {
    std::lock_guard<std::mutex> drain(g_drainMutex);
    if (g_drainOwner == m_nSerial) {
      g_drainOwner = 0;
      if (IsOpen()) {
        ULONG_PTR in[3] = {m_nDrainSite, 0, 0};
        DWORD bytes = 0;
        platform::IfsDeviceIoControl(m_hDevice, WNET_TRACE_APC, in, sizeof in, nullptr, 0, &bytes);
      }
    }
  }
  if (m_hRelay) {
    platform::IfsUnregisterRing3Thread(m_nRelayId);
    SetEvent(m_hRelayStop);
    WaitForSingleObject(m_hRelay, INFINITE);
    CloseHandle(m_hRelay);
    CloseHandle(m_hRelayStop);
    m_hRelay = nullptr;
    m_hRelayStop = nullptr;
    std::lock_guard<std::mutex> lock(g_relayMutex);
    m_nRelayId = 0;
  }
  if (IsOpen()) CloseHandle(m_hDevice);
  m_hDevice = INVALID_HANDLE_VALUE;
}

DWORD RemoteDeviceSession::_relayThread(LPVOID parameter) {
  HANDLE stop = static_cast<HANDLE>(parameter);
  while (WaitForSingleObjectEx(stop, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
  }
  return 0;
}

void RemoteDeviceSession::_registerOnRelay(ULONG_PTR parameter) {
  auto* job = reinterpret_cast<RegisterJob*>(parameter);
  job->m_nError =
      _call(job->m_hDevice, WNET_TRACE_APC, job->m_pInput, true, job->m_pOutput, job->m_bHasOutput, &job->m_nBytes);
  SetEvent(job->m_hDone);
}

void RemoteDeviceSession::_relayDrain(ULONG_PTR serial) {
  try {
    RemoteDeviceSession* session = nullptr;
    {
      // Only on the session's own relay thread: the session then lives until this routine has returned.
      std::lock_guard<std::mutex> lock(g_relayMutex);
      auto it = g_sessions.find(static_cast<uint64_t>(serial));
      if (it != g_sessions.end() && it->second->m_nRelayId == GetCurrentThreadId()) session = it->second;
    }
    if (!session) return;
    platform::WNetMessage message;
    message.m_nKind = platform::WNET_DEVICE_APC;
    session->m_send(message);
  } catch (...) {
    // Out of memory: this drain notice is lost.
  }
}

}  // namespace skybind
