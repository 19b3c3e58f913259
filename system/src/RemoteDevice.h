// The driver's device as another process uses it through the router socket: skybind's own handle for one client
// connection, the trace drain's buffer copied across and its routine relayed back as a message.
// Threading: the connection's thread makes every call; the relay thread only runs the drain relay and the
// registration it is handed, and sends through the connection's send function.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/wintypes.h"
#include "platform/wnet.h"

namespace skybind {

class RemoteDeviceSession {
 public:
  // send writes one frame on the client's connection; it must be safe against the connection thread's replies.
  explicit RemoteDeviceSession(std::function<bool(const platform::WNetMessage&)> send);
  // Withdraws a drain registration still in force, ends the relay thread and closes the handle.
  ~RemoteDeviceSession();
  RemoteDeviceSession(const RemoteDeviceSession&) = delete;
  RemoteDeviceSession& operator=(const RemoteDeviceSession&) = delete;

  // True while the client has the device open.
  bool IsOpen() const { return m_hDevice != INVALID_HANDLE_VALUE; }
  // WNET_DEVICE_OPEN: opens WNET_REMOTE_DEVICE only (2 for any other name); one handle per connection (4 when one
  // is open already). Reply: [result].
  void Open(const platform::WNetMessage& request, platform::WNetMessage* reply);
  // WNET_DEVICE_CONTROL on the open handle (6 when none): see wnet.h for the codes served differently.
  void Control(const platform::WNetMessage& request, platform::WNetMessage* reply);
  // WNET_DEVICE_CLOSE: as the destructor; the connection may open the device again. Reply: [0].
  void Close(platform::WNetMessage* reply);

 private:
  struct RegisterJob;
  static DWORD _relayThread(LPVOID parameter);
  static void _relayDrain(ULONG_PTR serial);
  static void _registerOnRelay(ULONG_PTR job);
  bool _startRelay();
  void _closeDevice();

  std::function<bool(const platform::WNetMessage&)> m_send;  // frames to the client
  uint64_t m_nSerial;                                        // this session's key in the relay table (never reused)
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;                   // skybind's handle of the driver
  HANDLE m_hRelay = nullptr;                                 // the relay thread (announced while it runs)
  DWORD m_nRelayId = 0;                                      // its id
  HANDLE m_hRelayStop = nullptr;                             // ends the relay thread's alertable wait
  ULONG_PTR m_nDrainSite = 0;                                // site slot of this session's drain registration
};

}  // namespace skybind
