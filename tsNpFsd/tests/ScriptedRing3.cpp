// The driver's test fixtures: the scripted ring-3 servicer, platform requests and the per-test driver start.
// Threading: one thread per channel; shared settings and observations under the servicer's mutex.
#include "ScriptedRing3.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace sbnpfsd_test {

namespace {

// One row per kind, pairing it with the control code that registers its event and the one that
// reports its result.
struct KindCodes {
  vxdR3Kind m_kind;
  DWORD m_dwRegister;
  DWORD m_dwDone;
};
const KindCodes kCodes[] = {
    {R3_KIND_EXPLORE, VXD_IOCTL_EXPLORE_REGISTER, VXD_IOCTL_EXPLORE_DONE},
    {R3_KIND_DOWNLOAD, VXD_IOCTL_DOWNLOAD_REGISTER, VXD_IOCTL_DOWNLOAD_DONE},
    {R3_KIND_UPLOAD, VXD_IOCTL_UPLOAD_REGISTER, VXD_IOCTL_UPLOAD_DONE},
    {R3_KIND_DELETE, VXD_IOCTL_DELETE_REGISTER, VXD_IOCTL_DELETE_DONE},
    {R3_KIND_RENAME, VXD_IOCTL_RENAME_REGISTER, VXD_IOCTL_RENAME_DONE},
    {R3_KIND_MKDIR, VXD_IOCTL_MKDIR_REGISTER, VXD_IOCTL_MKDIR_DONE},
};

// Linear search of the table; a kind without a row gets the first row's codes instead of an error.
const KindCodes& _codes(vxdR3Kind kind) {
  for (const KindCodes& codes : kCodes) {
    if (codes.m_kind == kind) return codes;
  }
  return kCodes[0];
}

const LONG kNotFound = 2;

// Creates or truncates the file. Empty content skips WriteFile, so written stays 0 and still
// equals the size; a short write counts as failure.
bool _writeDosFile(const std::string& dosPath, const std::string& content) {
  HANDLE file = CreateFileA(dosPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = content.empty() || WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == content.size();
}

// When the open fails, content is left untouched; otherwise it is cleared and refilled in chunks
// of up to 4096 bytes.
bool _readDosFile(const std::string& dosPath, std::string& content) {
  HANDLE file = CreateFileA(dosPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  content.clear();
  char chunk[4096];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) content.append(chunk, read);
  CloseHandle(file);
  return true;
}

}  // namespace

// ---- ScriptedRing3 -----------------------------------------------------------------------------------------------

ScriptedRing3::ScriptedRing3(DWORD siteId) : m_nSiteId(siteId) { m_items["/"] = Item{true, std::string()}; }

// Stop joins the channel threads first; destroying a std::thread that is still joinable would
// terminate the process.
ScriptedRing3::~ScriptedRing3() { Stop(); }

// A non-zero event registers the channel and zero withdraws it. Only registering stores the
// returned slots, so a thread still running during withdrawal keeps the addresses that _pickUp
// dereferences.
bool ScriptedRing3::_register(Channel& channel, HVXDEVENT event) {
  ULONG_PTR in[3] = {m_nSiteId, event, 0};
  ULONG_PTR out[5] = {};
  DWORD returned = 0;
  if (!platform::IfsDeviceIoControl(m_hDevice, _codes(channel.m_kind).m_dwRegister, in, sizeof in, out, sizeof out,
                                    &returned)) {
    return false;
  }
  if (event) {
    std::memcpy(channel.m_out, out, sizeof out);
    // The driver reports bytes, the channel counts slots: with 8-byte slots, 40 returned bytes
    // make m_nOut 5.
    channel.m_nOut = returned / sizeof(ULONG_PTR);
  }
  return true;
}

// Opens the device and starts one thread per kind. A channel that fails makes the result false,
// yet the others still run and the failed one stays in m_channels, so Stop has to release it too.
bool ScriptedRing3::Start() {
  if (m_hDevice != INVALID_HANDLE_VALUE) return true;
  m_hDevice = platform::IfsOpenDevice(TSNPFSD_DEVICE_NAME);
  if (m_hDevice == INVALID_HANDLE_VALUE) return false;
  // Cleared before any thread exists, otherwise threads started after an earlier Stop would leave
  // their loop at once.
  m_bStop = false;
  bool ok = true;
  for (const KindCodes& codes : kCodes) {
    Channel* channel = new Channel();
    channel->m_kind = codes.m_kind;
    // Auto-reset and initially unsignalled, so a signal releases one wait and needs no explicit
    // reset.
    channel->m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    channel->m_hRing0 = channel->m_hEvent ? OpenVxDHandle(channel->m_hEvent) : 0;
    m_channels.push_back(channel);
    // Three slots are the least _pickUp can work with: slot 0, the first path and the sequence in
    // the last slot.
    if (!channel->m_hRing0 || !_register(*channel, channel->m_hRing0) || channel->m_nOut < 3) {
      ok = false;
      continue;
    }
    channel->m_thread = std::thread([this, channel] { _run(channel); });
  }
  return ok;
}

// Withdraws the registrations, raises the flag, joins each thread and only then closes its handles
// and frees its channel. The device handle goes last because a thread may still be inside
// Complete. Must not be called from a handler, which would make a channel thread join itself.
void ScriptedRing3::Stop() {
  if (m_hDevice == INVALID_HANDLE_VALUE) return;
  for (Channel* channel : m_channels) _register(*channel, 0);
  m_bStop = true;
  for (Channel* channel : m_channels) {
    if (channel->m_thread.joinable()) channel->m_thread.join();
    if (channel->m_hRing0) _VWIN32_CloseVxDHandle(channel->m_hRing0);
    if (channel->m_hEvent) CloseHandle(channel->m_hEvent);
    delete channel;
  }
  m_channels.clear();
  CloseHandle(m_hDevice);
  m_hDevice = INVALID_HANDLE_VALUE;
}

// Decodes the slots, which hold addresses rather than values. Slot 0 and the first path are common
// to all kinds, a second path and a size follow for some, and the sequence is read from the last
// slot. A download with five slots reads fcb, path, path, size, sequence; a delete with three
// reads fcb, path, sequence. The volatile reads fetch the current contents on each pickup.
R3Request ScriptedRing3::_pickUp(const Channel& channel) const {
  R3Request request{};
  request.m_kind = channel.m_kind;
  request.m_fcb = *reinterpret_cast<const volatile ULONG_PTR*>(channel.m_out[0]);
  request.m_sPath1 = reinterpret_cast<const char*>(channel.m_out[1]);
  DWORD next = 2;
  if (channel.m_kind == R3_KIND_EXPLORE || channel.m_kind == R3_KIND_DOWNLOAD || channel.m_kind == R3_KIND_UPLOAD ||
      channel.m_kind == R3_KIND_RENAME) {
    request.m_sPath2 = reinterpret_cast<const char*>(channel.m_out[next++]);
  }
  if (channel.m_kind == R3_KIND_DOWNLOAD || channel.m_kind == R3_KIND_UPLOAD) {
    request.m_dwSize = *reinterpret_cast<const volatile DWORD*>(channel.m_out[next++]);
  }
  request.m_sequence = *reinterpret_cast<const volatile ULONG_PTR*>(channel.m_out[channel.m_nOut - 1]);
  return request;
}

// Thread body of one channel: wait, copy the request, record it, then answer according to the
// settings in force at that moment. Requests of one kind are therefore served one after another,
// while different kinds can overlap.
void ScriptedRing3::_run(Channel* channel) {
  try {
    while (!m_bStop.load()) {
      // The 20 ms timeout lets an idle thread notice m_bStop without being signalled.
      if (WaitForSingleObject(channel->m_hEvent, 20) != WAIT_OBJECT_0) continue;
      R3Request request = _pickUp(*channel);
      bool ack, silent, duplicate, forced = false;
      LONG forcedResult = 0;
      DWORD delay = 0;
      Handler handler;
      {
        // Settings are copied out under the lock and used after it is released. Serve takes the
        // same non-recursive mutex, so calling it with the lock held would deadlock, as would a
        // handler that uses the locking accessors.
        std::lock_guard<std::mutex> lock(m_lock);
        // Recorded before any answer is sent, so a test woken by WaitForCount may find the request
        // still pending.
        m_requests.push_back(request);
        m_cvSeen.notify_all();
        ack = m_bAck;
        silent = m_silent[request.m_kind];
        duplicate = m_duplicate[request.m_kind];
        delay = m_delay[request.m_kind];
        auto result = m_results.find(request.m_kind);
        if (result != m_results.end()) {
          forced = true;
          forcedResult = result->second;
        }
        auto found = m_handlers.find(request.m_kind);
        if (found != m_handlers.end()) handler = found->second;
      }
      // The interim working report goes out before the delay and before the silent check, so even
      // a silenced download is acknowledged while m_bAck is set.
      if (request.m_kind == R3_KIND_DOWNLOAD && ack) {
        Complete(request.m_kind, request.m_fcb, R3_RESULT_WORKING, request.m_sequence);
      }
      // Sleeps in 10 ms slices so that Stop can cut a long delay short; a delay of 25 takes three
      // slices, about 30 ms.
      for (DWORD waited = 0; waited < delay && !m_bStop.load(); waited += 10) Sleep(10);
      if (silent) continue;
      // A forced result wins over a handler, and a handler over Serve. With either of the first
      // two, Serve does not run and m_items is not updated by it.
      LONG result = forced ? forcedResult : handler ? handler(request) : Serve(request);
      Complete(request.m_kind, request.m_fcb, result, request.m_sequence);
      // Repeats the completion with the same sequence, so the driver sees a second answer to a
      // request already answered.
      if (duplicate) Complete(request.m_kind, request.m_fcb, result, request.m_sequence);
    }
  } catch (...) {
    // An exception escaping a thread function would terminate the whole test process, so it
    // becomes a test failure. The loop has ended by then, and this channel answers nothing more.
    ADD_FAILURE() << "exception in a scripted ring-3 channel";
  }
}

// Returns whether the control call went through, not whether the reported operation succeeded. The
// cast through intptr_t sign-extends result, so a negative value stays negative in a 64-bit slot.
bool ScriptedRing3::Complete(vxdR3Kind kind, ULONG_PTR fcb, LONG result, ULONG_PTR sequence) {
  ULONG_PTR in[3] = {fcb, static_cast<ULONG_PTR>(static_cast<intptr_t>(result)), sequence};
  ULONG_PTR out[5] = {};
  DWORD returned = 0;
  return platform::IfsDeviceIoControl(m_hDevice, _codes(kind).m_dwDone, in, sizeof in, out, sizeof out, &returned) !=
         FALSE;
}

// Builds records for the direct children of folder; the caller must hold m_lock. Folder keys end
// in a slash and file keys do not. For "/a/", the key "/a/b.txt" is listed as "b.txt" and "/a/c/"
// as "c", while "/a/c/d" is skipped as deeper.
std::string ScriptedRing3::_listingOf(const std::string& folder) const {
  std::string listing;
  for (const auto& entry : m_items) {
    const std::string& path = entry.first;
    // The size test drops the folder's own key, which would otherwise yield an empty name.
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) continue;
    std::string rest = path.substr(folder.size());
    size_t slash = rest.find('/');
    if (slash != std::string::npos && slash != rest.size() - 1) continue;
    if (slash != std::string::npos) rest.pop_back();
    TsdListingRecord record = MakeRecord(rest, entry.second.m_bFolder ? FILE_ATTRIBUTE_DIRECTORY
                                                                      : FILE_ATTRIBUTE_ARCHIVE,
                                         static_cast<DWORD>(entry.second.m_sContent.size()));
    listing.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return listing;
}

// Default servicer, acting on the m_items model. The lock is released around file access, so the
// other channels and the test's accessors need not wait for it.
LONG ScriptedRing3::Serve(const R3Request& request) {
  std::unique_lock<std::mutex> lock(m_lock);
  switch (request.m_kind) {
    case R3_KIND_EXPLORE: {
      auto folder = m_items.find(request.m_sPath1);
      if (folder == m_items.end() || !folder->second.m_bFolder) return kNotFound;
      std::string listing = _listingOf(request.m_sPath1);
      lock.unlock();
      return _writeDosFile(request.m_sPath2, listing) ? 0 : 5;
    }
    case R3_KIND_DOWNLOAD: {
      auto file = m_items.find(request.m_sPath2);
      if (file == m_items.end() || file->second.m_bFolder) return kNotFound;
      // Copied because the iterator may no longer be valid once the lock is released and another
      // thread changes the map.
      std::string content = file->second.m_sContent;
      lock.unlock();
      return _writeDosFile(request.m_sPath1, content) ? 0 : 5;
    }
    case R3_KIND_UPLOAD: {
      // Here the first path is the local source and the second the remote key; the file is read
      // unlocked, and the lock is retaken only to store the content.
      lock.unlock();
      std::string content;
      if (!_readDosFile(request.m_sPath1, content)) return kNotFound;
      lock.lock();
      m_items[request.m_sPath2] = Item{false, content};
      return 0;
    }
    case R3_KIND_DELETE: {
      // The added slash keeps siblings apart: deleting "/a" removes "/a", "/a/" and "/a/b" but
      // leaves "/ab".
      std::string folder = request.m_sPath1 + "/";
      bool found = m_items.erase(request.m_sPath1) > 0;
      for (auto it = m_items.begin(); it != m_items.end();) {
        if (it->first.compare(0, folder.size(), folder) == 0) {
          it = m_items.erase(it);
          found = true;
        } else {
          ++it;
        }
      }
      // As the servicer does: an item the service does not hold is deleted already.
      (void)found;
      return 0;
    }
    case R3_KIND_RENAME: {
      // An exact key means a file, since folder keys carry a trailing slash; only when there is
      // none is the path tried as a folder.
      auto file = m_items.find(request.m_sPath1);
      if (file != m_items.end()) {
        // Copied before the erase invalidates the iterator. Erasing before storing also keeps the
        // item when both paths are equal.
        Item item = file->second;
        m_items.erase(file);
        m_items[request.m_sPath2] = item;
        return 0;
      }
      std::string from = request.m_sPath1 + "/";
      std::string to = request.m_sPath2 + "/";
      // Renamed entries are collected apart and inserted after the scan. Renaming "/a" to "/a/b"
      // in place would create keys that match the old prefix again and be moved repeatedly.
      std::map<std::string, Item> moved;
      for (auto it = m_items.begin(); it != m_items.end();) {
        if (it->first.compare(0, from.size(), from) == 0) {
          // For "/a" to "/b", "/a/x" becomes "/b/x", and the folder's own key "/a/" becomes "/b/"
          // because the remainder is empty.
          moved[to + it->first.substr(from.size())] = it->second;
          it = m_items.erase(it);
        } else {
          ++it;
        }
      }
      if (moved.empty()) return kNotFound;
      for (auto& entry : moved) m_items[entry.first] = entry.second;
      return 0;
    }
    case R3_KIND_MKDIR:
      m_items[request.m_sPath1 + "/"] = Item{true, std::string()};
      return 0;
    default:
      return kNotFound;
  }
}

// The key is stored as given, so pass the trailing slash, as in "/docs/", that listing, deleting
// and renaming rely on.
void ScriptedRing3::AddFolder(const std::string& remoteFolder) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_items[remoteFolder] = Item{true, std::string()};
}

void ScriptedRing3::AddFile(const std::string& remotePath, const std::string& content) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_items[remotePath] = Item{false, content};
}

// Looks for the exact key, so a folder is found only with its trailing slash.
bool ScriptedRing3::HasRemote(const std::string& remotePath) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_items.count(remotePath) > 0;
}

// A missing item and an empty file both give an empty string; HasRemote tells them apart.
std::string ScriptedRing3::RemoteContent(const std::string& remotePath) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto found = m_items.find(remotePath);
  return found == m_items.end() ? std::string() : found->second.m_sContent;
}

// Stays in force for every later request of this kind until ClearResult; a request whose settings
// were already copied is not affected.
void ScriptedRing3::SetResult(vxdR3Kind kind, LONG result) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_results[kind] = result;
}

void ScriptedRing3::ClearResult(vxdR3Kind kind) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_results.erase(kind);
}

void ScriptedRing3::SetSilent(vxdR3Kind kind, bool silent) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_silent[kind] = silent;
}

void ScriptedRing3::SetDelay(vxdR3Kind kind, DWORD milliseconds) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_delay[kind] = milliseconds;
}

void ScriptedRing3::SetDuplicate(vxdR3Kind kind, bool duplicate) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_duplicate[kind] = duplicate;
}

void ScriptedRing3::SetAck(bool ack) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_bAck = ack;
}

// Replaces any earlier handler from the next pickup on. It runs on the channel's thread without
// m_lock, and an empty handler brings Serve back.
void ScriptedRing3::SetHandler(vxdR3Kind kind, Handler handler) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_handlers[kind] = std::move(handler);
}

std::vector<R3Request> ScriptedRing3::Requests() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests;
}

size_t ScriptedRing3::Count(vxdR3Kind kind) const {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t count = 0;
  for (const R3Request& request : m_requests) {
    if (request.m_kind == kind) ++count;
  }
  return count;
}

// Counts all recorded requests of the kind, including those from before the call, so it returns at
// once if the count is already reached. False means the time ran out first.
bool ScriptedRing3::WaitForCount(vxdR3Kind kind, size_t count, DWORD milliseconds) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_cvSeen.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
    size_t seen = 0;
    for (const R3Request& request : m_requests) {
      if (request.m_kind == kind) ++seen;
    }
    return seen >= count;
  });
}

// ---- TestRequest -------------------------------------------------------------------------------------------------

TestRequest::TestRequest() { std::memset(&m_ir, 0, sizeof m_ir); }

// Fills the three path forms from one drive path: "\docs\a.txt" gives that parsed path, the upath
// "X:\docs\a.txt" and the name "a.txt". Without a backslash the whole string is the name.
void TestRequest::SetPath(vxdVolume* volume, const std::string& drivePath) {
  m_ir.ir_rh = volume;
  SetParsed(drivePath);
  SetUpath("X:" + drivePath);
  size_t slash = drivePath.rfind('\\');
  SetUFName(slash == std::string::npos ? drivePath : drivePath.substr(slash + 1));
}

// The request only points into m_upath, so this object must outlive any use of the request, and a
// second call invalidates the earlier pointer.
void TestRequest::SetUpath(const std::string& upath) {
  m_upath = platform::Utf8ToUtf16(upath);
  m_ir.ir_upath = m_upath.c_str();
}

void TestRequest::SetUFName(const std::string& name) {
  m_uFName = platform::Utf8ToUtf16(name);
  m_ir.ir_uFName = m_uFName.c_str();
}

void TestRequest::SetParsed(const std::string& path) {
  m_ppath.Set(path);
  m_ir.ir_ppath = m_ppath.Get();
}

// ---- listing helpers -----------------------------------------------------------------------------------------------

TsdListingRecord MakeRecord(const std::string& name, DWORD attributes, DWORD size) {
  TsdListingRecord record;
  std::memset(&record, 0, sizeof record);
  record.m_wLength = TSD_RECORD_SIZE;
  record.m_dwAttributes = attributes;
  record.m_dwSizeLow = size;
  // Copies at most one byte less than the field holds; the zero fill above supplies the
  // terminator, so longer names are cut.
  std::strncpy(record.m_szName, name.c_str(), sizeof record.m_szName - 1);
  return record;
}

// Writes the records back to back with no header or separator, the layout ReadListing expects.
void WriteListing(const std::string& hostPath, const std::vector<TsdListingRecord>& records) {
  std::string content;
  for (const TsdListingRecord& record : records) {
    content.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  skybin_test::WriteHostFile(hostPath, content);
}

std::vector<TsdListingRecord> ReadListing(const std::string& hostPath) {
  std::string content = skybin_test::ReadHostFile(hostPath);
  std::vector<TsdListingRecord> records;
  // Steps by whole records, so an incomplete record at the end of the file is ignored.
  for (size_t offset = 0; offset + sizeof(TsdListingRecord) <= content.size(); offset += sizeof(TsdListingRecord)) {
    TsdListingRecord record;
    std::memcpy(&record, content.data() + offset, sizeof record);
    records.push_back(record);
  }
  return records;
}

// ---- DriverTest ----------------------------------------------------------------------------------------------------

vxdR3Timeouts DriverTest::Short() { return vxdR3Timeouts{5000, 2000, 10000, 5000, 5000}; }

// Shortened timeouts are set before the device is opened, so they already apply to the first
// request of a test.
void DriverTest::SetUp() {
  skybin_test::TempRootTest::SetUp();
  R3_SetTimeouts(Short());
  m_hDevice = platform::IfsOpenDevice(TSNPFSD_DEVICE_NAME);
  ASSERT_NE(m_hDevice, INVALID_HANDLE_VALUE);
}

// Undoes SetUp in reverse: the handle is closed before the device is stopped, then the default
// timeouts return so that later tests do not inherit the short ones. The check covers a SetUp
// whose open failed.
void DriverTest::TearDown() {
  if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
  platform::IfsStopDevice(TSNPFSD_DEVICE_NAME);
  R3_SetTimeouts(R3_DefaultTimeouts());
  skybin_test::TempRootTest::TearDown();
}

// Connects a share and prepares its local cache folder; returns null when the driver refuses the
// connection.
vxdVolume* DriverTest::Connect(const std::string& share, DWORD options) {
  TestRequest request;
  request.SetParsed("\\\\skybin\\" + share);
  request.ir()->ir_flags = RESTYPE_DISK;
  request.ir()->ir_options = options;
  if (FS_ConnectNetResource(request.ir()) != 0) return nullptr;
  vxdVolume* volume = static_cast<vxdVolume*>(request.ir()->ir_rh);
  char folder[VXD_PATH_SIZE];
  if (VCB_GetLocalPath(volume, folder, sizeof folder)) {
    std::string dos = folder;
    // CreateDirectoryA makes one level at a time, so the parent comes first. The results are
    // ignored because the folders may already exist.
    CreateDirectoryA(dos.substr(0, dos.rfind('\\')).c_str(), nullptr);
    CreateDirectoryA(dos.c_str(), nullptr);
  }
  return volume;
}

// Releases the fcb, then polls for up to about 2 seconds (200 rounds of 10 ms) until the driver no
// longer recognises it. After the release the pointer is only passed to FCB_IsFCB and not
// dereferenced here.
bool DriverTest::ReleaseAndExpectFreed(vxdFCB* fcb) {
  FCB_Release(fcb);
  for (int i = 0; i < 200; ++i) {
    if (!FCB_IsFCB(fcb)) return true;
    Sleep(10);
  }
  return false;
}

int DriverTest::Disconnect(vxdVolume* volume) {
  TestRequest request;
  request.ir()->ir_rh = volume;
  return FS_DisconnectResource(request.ir());
}

// Translates the volume's local DOS path into a host path, so tests can inspect cached files
// directly; empty when the volume has no local path.
std::string DriverTest::CacheHostFolder(vxdVolume* volume) const {
  char folder[VXD_PATH_SIZE];
  if (!VCB_GetLocalPath(volume, folder, sizeof folder)) return std::string();
  std::string host;
  platform::DosPathToHost(folder, host);
  return host;
}

std::string DriverTest::CacheHostPath(vxdVolume* volume, const std::string& name) const {
  return CacheHostFolder(volume) + "/" + name;
}

}  // namespace sbnpfsd_test
