// A fault-injecting loopback proxy for tests: listens on 127.0.0.1, forwards each connection (one HTTP/1.0
// request and its reply) to a target port on 127.0.0.1, and breaks chosen requests on the way.
// Thread-safe: every public call may come from any thread; the proxy's own threads end in Stop().
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skybin_test {

enum class Fault {
  kNone = 0,            // forwarded untouched
  kResetBeforeRequest,  // the request never reaches the target; the client's connection is reset
  kResetAfterRequest,   // the target gets the whole request and answers; the client's connection is reset
  kCutReply,            // the reply is cut short by a clean close (see FaultPlan::cutAfter)
  kStall,               // the reply is held back for FaultPlan::stall, then forwarded
  kUnavailable,         // the request is read and dropped; the client gets a 503 reply
  kDrip,                // the reply is forwarded one byte at a time, FaultPlan::drip apart
  kNoLength,            // the reply's head is forwarded without its Content-Length, and no body follows
  kCloseDelimited,      // the reply is forwarded whole without its Content-Length: its end is the close
};
constexpr size_t kFaultKinds = 9;

struct FaultPlan {
  Fault kind = Fault::kNone;
  // Queued plans: the plan applies to the first request whose request line holds this text ("" matches any).
  std::string match;
  // kCutReply: close after this many bytes of the reply; 0 cuts in the middle of the body (after the header
  // block and half the Content-Length), or in the middle of the header block when the body is empty.
  uint64_t cutAfter = 0;
  // kStall: how long the reply is held (at most 10 minutes; Stop releases it at once).
  std::chrono::milliseconds stall{std::chrono::seconds(5)};
  // kDrip: the pause after each byte of the reply (Stop ends it at once).
  std::chrono::milliseconds drip{std::chrono::seconds(5)};
};

class FaultProxy {
 public:
  // Starts listening on 127.0.0.1:port (0: any free port) and forwarding to 127.0.0.1:targetPort.
  explicit FaultProxy(int targetPort, int port = 0);
  // Stop().
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // False when the listening socket could not be made (Error says why).
  bool Ok() const { return m_listener >= 0; }
  const std::string& Error() const { return m_error; }
  int Port() const { return m_port; }
  // "127.0.0.1:<port>".
  std::string HostPort() const;

  // Faults are injected only while enabled (the default); disabled, every request is forwarded untouched and
  // no plan is used up.
  void SetEnabled(bool enabled);
  // How a request is chosen, in this order: the chooser (when it returns a plan other than kNone), the first
  // queued plan that matches its request line (used once), then 1 in oneIn at random.
  void SetChooser(std::function<FaultPlan(const std::string& requestLine)> chooser);
  void Plan(const FaultPlan& plan);
  // 1 in oneIn requests (0: none) gets one of choices, drawn from a generator seeded with seed: the same
  // sequence of requests gets the same faults in every run. With maxInARow, a request that would be the
  // (maxInARow+1)th random fault in a row is forwarded untouched, so a client that retries more often than
  // that always gets through.
  void SetRandom(unsigned oneIn, uint32_t seed, std::vector<FaultPlan> choices, unsigned maxInARow = 0);

  // How many requests each fault was applied to (kNone: forwarded untouched), and connections accepted.
  uint64_t Count(Fault kind) const { return m_counts[static_cast<size_t>(kind)].load(); }
  uint64_t Faults() const;
  uint64_t Accepted() const { return m_accepted.load(); }

  // Stops accepting, releases held replies, ends every connection and joins every thread. Idempotent.
  void Stop();

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void _acceptLoop();
  void _serve(int client);
  FaultPlan _choose(const std::string& requestLine);
  void _reap(bool all);
  bool _stopping() const { return m_stop.load(); }
  // Sleeps up to duration or until Stop.
  void _hold(std::chrono::milliseconds duration);

  int m_targetPort;
  int m_port = 0;
  int m_listener = -1;
  std::string m_error;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptThread;

  std::mutex m_planLock;  // guards the choice settings below
  bool m_bEnabled = true;
  std::function<FaultPlan(const std::string&)> m_chooser;
  std::deque<FaultPlan> m_plans;
  unsigned m_nOneIn = 0;
  unsigned m_nMaxInARow = 0;  // 0: no bound
  unsigned m_nInARow = 0;     // random faults since the last request forwarded untouched
  uint64_t m_ullRandomState = 0;
  std::vector<FaultPlan> m_randomChoices;

  std::mutex m_connectionLock;  // guards m_connections
  std::list<std::unique_ptr<Connection>> m_connections;

  std::mutex m_holdLock;  // with m_holdWake: wakes held replies on Stop
  std::condition_variable m_holdWake;

  std::array<std::atomic<uint64_t>, kFaultKinds> m_counts{};
  std::atomic<uint64_t> m_accepted{0};
};

}  // namespace skybin_test
