// The driver core: start and stop, the device state, the device control codes user mode sends, and the generic
// network request. Threading: control calls arrive on any user thread; the device state is atomic or guarded by
// the device lock, and every code works on checked volumes and FCBs.
#include "tsNpFsd.h"

#include <cstring>

namespace {

std::mutex g_deviceLock;                 // serialises start and stop
std::atomic<int> g_registered{0};        // 1 after a successful start
std::atomic<LONG> g_providerId{-1};      // IFSMgr_RegisterNet's id, -1 before registration
std::atomic<LONG> g_openCount{0};        // open user-mode handles

const DWORD kSlot = sizeof(ULONG_PTR);

// The registration and completion codes of each request kind.
struct ChannelCodes {
  DWORD m_dwRegister;
  DWORD m_dwDone;
  vxdR3Kind m_kind;
};
const ChannelCodes kChannels[] = {
    {VXD_IOCTL_EXPLORE_REGISTER, VXD_IOCTL_EXPLORE_DONE, R3_KIND_EXPLORE},
    {VXD_IOCTL_DOWNLOAD_REGISTER, VXD_IOCTL_DOWNLOAD_DONE, R3_KIND_DOWNLOAD},
    {VXD_IOCTL_UPLOAD_REGISTER, VXD_IOCTL_UPLOAD_DONE, R3_KIND_UPLOAD},
    {VXD_IOCTL_DELETE_REGISTER, VXD_IOCTL_DELETE_DONE, R3_KIND_DELETE},
    {VXD_IOCTL_RENAME_REGISTER, VXD_IOCTL_RENAME_DONE, R3_KIND_RENAME},
    {VXD_IOCTL_MKDIR_REGISTER, VXD_IOCTL_MKDIR_DONE, R3_KIND_MKDIR},
};

const DWORD kFailure = 0xFFFFFFFFu;

// Input slot i, or 0 past the end of the input.
ULONG_PTR _slot(void* in, DWORD inSize, DWORD index) {
  if (!in || inSize < (index + 1) * kSlot) return 0;
  ULONG_PTR value = 0;
  std::memcpy(&value, static_cast<BYTE*>(in) + index * kSlot, kSlot);
  return value;
}

bool _hasSlots(void* in, DWORD inSize, DWORD count) { return in && inSize >= count * kSlot; }

// The volume of a site id; with orDefault, the default volume when none matches.
vxdVolume* _volumeOf(ULONG_PTR slot, bool orDefault) {
  vxdVolume* volume = VCB_FindBySiteId(static_cast<DWORD>(slot));
  if (!volume && orDefault) volume = VCB_GetDefault();
  return volume;
}

// Lists '<folder>\*.*' through the handle reader (no explore) and calls store for each name not beginning with
// '.'; store returns false when the caller's buffer is full. Returns the number of names stored and sets full.
template <class Store>
DWORD _listNames(const std::string& folder, Store store, bool& full) {
  full = false;
  DWORD stored = 0;
  WIN32_FIND_DATAA entry;
  std::memset(&entry, 0, sizeof entry);
  WORD error = 0;
  std::string pattern = folder + "\\*.*";
  TsdFindHandle* handle = TSDR0_FindFirstFile(nullptr, nullptr, pattern.c_str(), 0x16, &entry, &error, FALSE);
  if (!handle) return 0;
  bool more = true;
  while (more) {
    if (entry.cFileName[0] != '.') {
      if (!store(entry.cFileName)) {
        full = true;
        break;
      }
      ++stored;
    }
    std::memset(&entry, 0, sizeof entry);
    more = TSDR0_FindNextFile(nullptr, handle, &entry, &error) != FALSE;
  }
  TSDR0_FindCloseFile(nullptr, handle, &error);
  return stored;
}

}  // namespace

BOOL VXD_DynamicInit() {
  try {
    std::lock_guard<std::mutex> lock(g_deviceLock);
    if (g_registered.load()) return TRUE;
    int id = IFSMgr_RegisterNet(FS_ConnectNetResource, IFSMGR_VERSION, WNNC_NET_SKYBIN);
    g_providerId.store(id);
    if (id == -1) DBG_AssertFailed("m_nFsdProviderId != -1", __FILE__, __LINE__);
    glb_appParams.APP_LoadParams();
    VCB_CreateDefault();
    g_registered.store(id >= 0 ? 1 : 0);
    return g_registered.load() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

BOOL VXD_DynamicExit() {
  std::lock_guard<std::mutex> lock(g_deviceLock);
  g_registered.store(0);
  PENDING_StopWorkers();  // no retry outlives the driver
  VCB_DropDefault();
  return TRUE;
}

LONG VXD_GetProviderId() { return g_providerId.load(); }

LONG VXD_GetOpenCount() { return g_openCount.load(); }

DWORD VXD_DeviceIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) {
  DWORD ignored = 0;
  DWORD& returned = bytesReturned ? *bytesReturned : ignored;
  try {
    switch (code) {
      case VXD_IOCTL_OPEN:
        ++g_openCount;
        return 0;
      case VXD_IOCTL_CLOSE:
        --g_openCount;
        return 0;
      case VXD_IOCTL_0CC:
        return 0;
      case VXD_IOCTL_RELOAD_SETTINGS:
        glb_appParams.APP_LoadParams();
        return kFailure;
      case VXD_IOCTL_TRACE_READ: {
        if (!_hasSlots(in, inSize, 2)) return kFailure;
        BYTE* buffer = reinterpret_cast<BYTE*>(_slot(in, inSize, 1));
        if (!buffer) return kFailure;
        // Checked before draining: a drain whose count cannot be reported would lose the records it moved.
        if (!out || outSize < sizeof(DWORD)) return kFailure;
        DWORD count = 0;
        if (TRACE_Drain(_volumeOf(_slot(in, inSize, 0), true), buffer, &count)) {
          // A count, not an address: 32 bits and 4 bytes returned. The rest of the first slot is cleared so a
          // reader of a whole slot finds the same number.
          std::memset(out, 0, outSize < kSlot ? outSize : kSlot);
          std::memcpy(out, &count, sizeof count);
          returned = sizeof count;
        }
        return 0;
      }
      case VXD_IOCTL_TRACE_APC: {
        if (!_hasSlots(in, inSize, 3)) return kFailure;
        vxdVolume* volume = _volumeOf(_slot(in, inSize, 0), true);
        if (!volume) return kFailure;
        TRACE_RegisterApc(volume, reinterpret_cast<PAPCFUNC>(_slot(in, inSize, 1)), _slot(in, inSize, 2));
        return 0;
      }
      case VXD_IOCTL_TRACE_ACK:
        return kFailure;
      case VXD_IOCTL_PROVIDER_ID:
        if (!in || inSize < sizeof(LONG)) return kFailure;
        {
          LONG id = g_providerId.load();
          std::memcpy(in, &id, sizeof id);
        }
        return 0;
      case VXD_IOCTL_NETWORK:
        if (!in || inSize < VXD_NETWORK_RECORD_SIZE) return kFailure;
        return static_cast<DWORD>(PLNET_ServiceDispatch(static_cast<BYTE*>(in)));
      default:
        break;
    }
    for (const ChannelCodes& channel : kChannels) {
      if (code == channel.m_dwRegister) {
        // The download registration carries no context: its input is the site id and the event only.
        if (!_hasSlots(in, inSize, channel.m_kind == R3_KIND_DOWNLOAD ? 2 : 3)) return kFailure;
        vxdVolume* volume = _volumeOf(_slot(in, inSize, 0), false);
        if (!volume) return 0;
        ULONG_PTR values[5] = {};
        DWORD count = R3_Register(volume, channel.m_kind, static_cast<HVXDEVENT>(_slot(in, inSize, 1)),
                                  _slot(in, inSize, 2), values);
        if (!out || outSize < count * kSlot) return kFailure;
        std::memcpy(out, values, count * kSlot);
        returned = count * kSlot;
        return 0;
      }
      if (code == channel.m_dwDone) {
        if (!_hasSlots(in, inSize, 2)) return kFailure;
        // A completion without its sequence can match no request and is ignored.
        R3_Complete(channel.m_kind, _slot(in, inSize, 0), static_cast<LONG>(static_cast<int32_t>(_slot(in, inSize, 1))),
                    _slot(in, inSize, 2));
        returned = 0;
        return 0;
      }
    }
    return kFailure;
  } catch (...) {
    return kFailure;
  }
}

LONG PLNET_ServiceDispatch(BYTE* record) {
  if (!record) return -1;
  DBG_Trace("PLNET_ServiceDispatch Entry");
  WORD function = 0;
  std::memcpy(&function, record, sizeof function);
  BYTE sub = static_cast<BYTE>(function & 0xFF);
  BYTE requestClass = static_cast<BYTE>(function >> 8);
  LONG result = 1;
  std::memcpy(record + 4, &result, sizeof result);
  // The record's buffer fields are 32 bits wide and cannot carry an address here, so names found are never
  // written through them: a listing that holds names reports the buffer as full.
  auto noBuffer = [](const char*) { return false; };
  try {
    bool full = false;
    if (requestClass == 1) {
      if (sub == 2) {
        DWORD zero = 0;
        std::memcpy(record + 20, &zero, sizeof zero);
        _listNames("C:\\Skybin", noBuffer, full);
        result = full ? ERROR_MORE_DATA : -1;
      } else {
        result = -1;
      }
    } else if (requestClass == 2) {
      if (sub == 2) {
        char server[257] = {};
        std::memcpy(server, record + 20, 256);
        DWORD zero = 0;
        std::memcpy(record + 278, &zero, sizeof zero);
        _listNames(std::string("C:\\Skybin\\") + server, noBuffer, full);
        result = full ? ERROR_MORE_DATA : 0;
      } else if (sub == 5 || sub == 6) {
        result = ERROR_NOT_SUPPORTED;
      } else {
        result = -1;
      }
    } else if (requestClass == 5) {
      if (sub == 7) {
        std::memset(record + 20, 0, 258);
        std::memcpy(record + 20, TSNPFSD_NETWORK_NAME, std::strlen(TSNPFSD_NETWORK_NAME));
        char server[257] = {};
        std::memcpy(server, record + 278, 256);
        _listNames(std::string("C:\\Skybin\\Skybin\\") + server, noBuffer, full);
        result = full ? ERROR_MORE_DATA : 0;
      } else {
        result = -1;
      }
    } else if (requestClass == 3 || requestClass == 4) {
      result = -1;
    } else {
      result = 1;
    }
  } catch (...) {
    result = -1;
  }
  std::memcpy(record + 4, &result, sizeof result);
  return result;
}

DWORD VXD_ControlProc(DWORD message, PIOCTLPARAMS params) {
  try {
    switch (message) {
      case SYS_DYNAMIC_DEVICE_INIT:
        return VXD_DynamicInit();
      case SYS_DYNAMIC_DEVICE_EXIT:
        return VXD_DynamicExit();
      case W32_DEVICEIOCONTROL:
        if (!params) return kFailure;
        return VXD_DeviceIoControl(params->dwIoControlCode, params->lpvInBuffer, params->cbInBuffer,
                                   params->lpvOutBuffer, params->cbOutBuffer, params->lpcbBytesReturned);
      default:
        return TRUE;
    }
  } catch (...) {
    return message == W32_DEVICEIOCONTROL ? kFailure : FALSE;
  }
}

extern "C" BOOL SBNPFSD_RegisterDevice() {
  try {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] { registered = platform::IfsRegisterDevice(TSNPFSD_DEVICE_NAME, VXD_ControlProc); });
    return registered ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

namespace {

// Loading the library makes the device known to the platform; its first open starts it.
struct DeviceRegistration {
  DeviceRegistration() { SBNPFSD_RegisterDevice(); }
};
DeviceRegistration g_registration;

}  // namespace
