// The dialog relay; see DialogRelay.h.
#include "DialogRelay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "Log.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "tsNp32/tsNp32.h"

namespace dialog_relay {

namespace {

// The dialogs that may be relayed, with the size of their data blocks.
struct Relayed {
  const char* name;
  size_t size;
};
const Relayed kRelayed[] = {{DLGGETUPA_NAME, sizeof(dlgGetUPA)}};

struct Waiting {
  bool answered = false;
  bool cancelled = false;  // CancelDialogs: answered Cancel without the user
  int answer = IDCANCEL;
  std::string block;
};

std::mutex g_lock;  // guards g_waiting
std::condition_variable g_answered;
std::map<std::string, Waiting*> g_waiting;  // by request
constexpr DWORD kNoSuchRequest = 1168;      // ERROR_NOT_FOUND
// CancelDialogs also answers Cancel to a dialog raised just after it (by a thread that had not yet seen the stop).
constexpr auto kCancelLinger = std::chrono::seconds(5);
std::chrono::steady_clock::time_point g_cancelledUntil;  // guarded by g_lock
std::atomic<DWORD> g_answerWaitMs{10 * 60 * 1000};

std::string _NewRequest() {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

int _Present(HWND, const char* dialogName, void* data) {
  if (!dialogName || !data) return IDCANCEL;
  size_t size = 0;
  for (const Relayed& relayed : kRelayed)
    if (std::strcmp(relayed.name, dialogName) == 0) size = relayed.size;
  if (!size) return IDCANCEL;  // not one the programs know how to show
  HWND window = FindWindowA(nullptr, "Skybin Monitor");
  if (!window) {
    SB_LOG("dialog %s: no program with a display to show it; answered Cancel", dialogName);
    return IDCANCEL;
  }
  const std::string request = _NewRequest();
  Waiting waiting;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (std::chrono::steady_clock::now() < g_cancelledUntil) return IDCANCEL;
    g_waiting[request] = &waiting;
  }
  std::string bytes = request;
  bytes += '\0';
  bytes += dialogName;
  bytes += '\0';
  bytes.append(static_cast<const char*>(data), size);
  COPYDATASTRUCT block{RegisterWindowMessageA(WNET_DIALOG_MESSAGE), static_cast<DWORD>(bytes.size()), bytes.data()};
  bool sent = SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block)) == 1;
  std::unique_lock<std::mutex> lock(g_lock);
  if (sent) {
    g_answered.wait_for(lock, std::chrono::milliseconds(g_answerWaitMs.load()),
                        [&] { return waiting.answered || waiting.cancelled; });
  }
  g_waiting.erase(request);
  if (!waiting.answered) {
    SB_LOG("dialog %s: %s; answered Cancel", dialogName,
           waiting.cancelled ? "cancelled (the service stops)"
                             : (sent ? "no answer in time" : "the monitor did not take it"));
    return IDCANCEL;
  }
  // The block comes back whole or not at all: a short or long one is no answer of this dialog.
  if (waiting.answer == IDOK && waiting.block.size() != size) return IDCANCEL;
  if (waiting.answer == IDOK) std::memcpy(data, waiting.block.data(), size);
  return waiting.answer;
}

void _CancelAll() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_cancelledUntil = std::chrono::steady_clock::now() + kCancelLinger;
  for (auto& entry : g_waiting) entry.second->cancelled = true;
  g_answered.notify_all();
}

}  // namespace

void Install() {
  platform::SetDialogPresenter(&_Present);
  platform::SetDialogCanceller(&_CancelAll);
}

void Answer(const platform::WNetMessage& request, platform::WNetMessage* reply) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto found = g_waiting.find(request.Text(0));
  if (found == g_waiting.end() || found->second->answered) {
    reply->m_fields.emplace_back(std::to_string(kNoSuchRequest));
    return;
  }
  found->second->answered = true;
  found->second->answer = static_cast<int>(request.Number(1));
  found->second->block = request.Text(2);
  g_answered.notify_all();
  reply->m_fields.emplace_back("0");
}

void SetAnswerWait(DWORD milliseconds) { g_answerWaitMs = milliseconds; }

}  // namespace dialog_relay
