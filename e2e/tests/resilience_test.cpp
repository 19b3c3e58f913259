// The drive stays responsive and correct when the service is slow, stale or broken: the drive behind a loopback
// proxy that stalls, drips, cuts and strips replies, with short request deadlines and listing lifetime set in the
// settings. Bounds on time are loose (three times the deadline and more); they only tell a hang from an answer.
// Threading: the test thread drives the programs; the proxy runs its own threads and is stopped by the test.
#include <gtest/gtest.h>

#include "DriveFixture.h"
#include "skybin_test/FaultProxy.h"

using namespace skybin_e2e;
using skybin_test::Fault;
using skybin_test::FaultPlan;

namespace {

const int kDeadline = 3;         // seconds: RequestTimeout of these tests
const int kListingLifetime = 2;  // seconds: ListingLifetime of these tests
// A request that fails by its deadline answers within this (retries share the deadline; a margin for load).
const double kAnswerBound = 3 * kDeadline + 6;

FaultPlan _plan(Fault kind, const std::string& match = std::string()) {
  FaultPlan plan;
  plan.kind = kind;
  plan.match = match;
  plan.stall = std::chrono::seconds(120);
  plan.drip = std::chrono::milliseconds(500);
  return plan;
}

class ResilienceTest : public ProxiedDriveTest {
 protected:
  // The drive takes these at connect.
  void BeforeConnect() override {
    ASSERT_NO_FATAL_FAILURE(SetDriveSetting("RequestTimeout", m_nDeadline));
    ASSERT_NO_FATAL_FAILURE(SetDriveSetting("ListingLifetime", kListingLifetime));
  }
  // Every request whose request line holds any of texts gets plan (all of them, for as long as it is set).
  void Always(const std::vector<std::string>& texts, const FaultPlan& plan) {
    m_proxy->SetChooser([texts, plan](const std::string& requestLine) {
      for (const std::string& text : texts)
        if (requestLine.find(text) != std::string::npos) return plan;
      return FaultPlan();
    });
    m_proxy->SetEnabled(true);
  }

  int m_nDeadline = kDeadline;  // RequestTimeout for the test
};

// The same with the default deadline: a stalled request waits a minute unless something ends it sooner.
class StalledServiceTest : public ResilienceTest {
 protected:
  StalledServiceTest() { m_nDeadline = 60; }
};

// Each way a reply can go wrong, alone: what the program sees and that it sees it in time. Faults that a retry
// cures are used once (a queued plan); faults of a service that stays broken apply to every request.
TEST_F(ResilienceTest, EachBrokenReplyFailsInTimeOrIsCuredByARetry) {
  const std::string big = RandomBytes(3u << 20, 11);
  for (const char* name : {"drip.bin", "nolength.bin", "reset.bin", "cut.bin"}) WriteHostFile(Stored(name), big);
  for (const char* folder : {"stalled", "listcut", "busy"}) {
    fs::create_directories(Stored(folder));
    WriteHostFile(Stored(std::string(folder) + "/in.txt"), "inside\n");
  }
  ASSERT_EQ(Sh("ls > /dev/null").status, 0);  // the root is listed before the faults start

  struct Case {
    const char* m_pszName;
    std::string m_sCommand;
    FaultPlan m_plan;
    bool m_bEveryRequest;    // the fault applies to every matching request (else once)
    const char* m_pszError;  // expected in the error output; null: the command succeeds
  } cases[] = {
      {"listing stalls", "ls stalled", _plan(Fault::kStall, "explorer_user_data"), true, "Connection timed out"},
      {"download drips", "cmp drip.bin " + Quote(Stored("drip.bin")), _plan(Fault::kDrip, "file_load"), true,
       "Connection timed out"},
      {"download without its length", "cat nolength.bin > /dev/null", _plan(Fault::kNoLength, "file_load"), true,
       "Input/output error"},
      {"listing cut once", "ls listcut", _plan(Fault::kCutReply, "explorer_user_data"), false, nullptr},
      {"listing answered 503 once", "ls busy", _plan(Fault::kUnavailable, "explorer_user_data"), false, nullptr},
      {"download reset once", "cmp reset.bin " + Quote(Stored("reset.bin")),
       _plan(Fault::kResetAfterRequest, "file_load"), false, nullptr},
      {"download cut once", "cmp cut.bin " + Quote(Stored("cut.bin")), _plan(Fault::kCutReply, "file_load"), false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    if (c.m_bEveryRequest) {
      Always({c.m_plan.match}, c.m_plan);
    } else {
      m_proxy->SetChooser(nullptr);
      m_proxy->Plan(c.m_plan);
      m_proxy->SetEnabled(true);
    }
    const uint64_t before = m_proxy->Count(c.m_plan.kind);
    Outcome outcome = Sh(c.m_sCommand, seconds(300));
    m_proxy->SetEnabled(false);
    EXPECT_GT(m_proxy->Count(c.m_plan.kind), before) << "the fault was not met";
    std::fprintf(stderr, "note: %s: status %d after %.1f s %s", c.m_pszName, outcome.status, outcome.seconds,
                 outcome.err.empty() ? "\n" : outcome.err.c_str());
    if (c.m_pszError) {
      EXPECT_NE(outcome.status, 0) << outcome.out;
      EXPECT_TRUE(Contains(outcome.err, c.m_pszError)) << outcome.err;
      EXPECT_LT(outcome.seconds, kAnswerBound) << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    }
  }
  // A download that failed leaves no copy that could pass for the file.
  for (const std::string& name : CachedNames(true)) {
    EXPECT_TRUE(name.find("drip.bin") == std::string::npos && name.find("nolength.bin") == std::string::npos) << name;
  }
}

// One stalled reply holds neither cached work nor other folders, and a program killed while it waits for the
// stalled service ends at once.
TEST_F(StalledServiceTest, AStalledReplyHoldsNothingElseAndAKilledProgramEndsAtOnce) {
  WriteHostFile(Stored("cached.txt"), "cached\n");
  WriteHostFile(Stored("stuck.bin"), RandomBytes(100000, 3));
  for (const char* folder : {"stuck", "other"}) {
    fs::create_directories(Stored(folder));
    WriteHostFile(Stored(std::string(folder) + "/in.txt"), "inside\n");
  }
  ASSERT_EQ(Sh("cat cached.txt").out, "cached\n");
  // The proxy sees request lines only: the next listing and the next download are held, one after the other.
  m_proxy->SetEnabled(true);
  auto held = [&](uint64_t count) {
    const auto until = Clock::now() + seconds(20);
    while (m_proxy->Count(Fault::kStall) < count && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return m_proxy->Count(Fault::kStall) >= count;
  };
  m_proxy->Plan(_plan(Fault::kStall, "explorer_user_data"));
  Background lister;
  ASSERT_TRUE(
      lister.Start({"/bin/sh", "-c", "cd " + Quote(m_mount) + " && exec ls stuck"}, {}, m_base + "/lister.log"));
  ASSERT_TRUE(held(1));
  m_proxy->Plan(_plan(Fault::kStall, "file_load"));
  Background reader;
  ASSERT_TRUE(reader.Start({"/bin/sh", "-c", "exec cat " + Quote(Mount("stuck.bin")) + " > /dev/null"}, {},
                           m_base + "/reader.log"));
  ASSERT_TRUE(held(2));

  // Cached work and a folder nobody asked for yet are answered while both stalled requests wait.
  Outcome cached = Sh("cat cached.txt", seconds(60));
  EXPECT_EQ(cached.out, "cached\n") << cached.err;
  Outcome other = Sh("ls other", seconds(60));
  EXPECT_EQ(other.out, "in.txt\n") << other.err;
  EXPECT_TRUE(reader.Running()) << "the stalled download should still wait";
  EXPECT_TRUE(lister.Running()) << "the stalled listing should still wait";

  // The programs waiting for the stalled service are killed and interrupted: they end at once, not after the
  // deadline.
  EXPECT_TRUE(reader.Stop(SIGKILL, seconds(2))) << "a killed program waited for the stalled service";
  EXPECT_TRUE(lister.Stop(SIGINT, seconds(2))) << "an interrupted program waited for the stalled service";
  m_proxy->SetEnabled(false);
}

// A file added on the service by someone else shows up once the folder's listing is older than its lifetime; a
// file that grew on the service since it was listed is read whole.
TEST_F(ResilienceTest, ListingsFollowTheServiceAndChangedFilesAreReadWhole) {
  fs::create_directories(Stored("shared"));
  WriteHostFile(Stored("shared/first.txt"), "first\n");
  WriteHostFile(Stored("shared/grows.bin"), std::string(1000, 'a'));
  Outcome before = Sh("ls shared && stat -c %s shared/grows.bin");
  EXPECT_EQ(before.out, "first.txt\ngrows.bin\n1000\n") << before.err;

  const std::string grown = RandomBytes(3000000, 5);
  WriteHostFile(Stored("shared/grows.bin"), grown);
  WriteHostFile(Stored("shared/added.txt"), "added elsewhere\n");
  Outcome read = Sh("cmp shared/grows.bin " + Quote(Stored("shared/grows.bin")) + " && stat -c %s shared/grows.bin");
  EXPECT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_TRUE(Contains(read.out, "3000000")) << read.out;

  std::this_thread::sleep_for(std::chrono::milliseconds(kListingLifetime * 1000 + 500));
  Outcome after = Sh("ls shared");
  EXPECT_EQ(after.out, "added.txt\nfirst.txt\ngrows.bin\n") << after.err;
}

// Broken connections on the way to the service cost reads nothing: every read is retried until it works.
TEST_F(ResilienceTest, BrokenConnectionsFailNoRead) {
  fs::create_directories(Stored("many"));
  for (int i = 0; i < 40; ++i) WriteHostFile(Stored("many/f" + std::to_string(i)), RandomBytes(20000 + i, i));
  m_proxy->SetRandom(4, 99,
                     {_plan(Fault::kResetBeforeRequest), _plan(Fault::kResetAfterRequest), _plan(Fault::kCutReply),
                      _plan(Fault::kUnavailable)},
                     3);
  m_proxy->SetEnabled(true);
  int failed = 0;
  std::string errors;
  for (int i = 0; i < 40; ++i) {
    std::string name = "many/f" + std::to_string(i);
    Outcome read = Sh("cmp " + name + " " + Quote(Stored(name)), seconds(300));
    if (read.status != 0) {
      ++failed;
      errors += name + ": " + read.out + read.err;
    }
  }
  m_proxy->SetEnabled(false);
  EXPECT_GT(m_proxy->Faults(), 5u);
  EXPECT_EQ(failed, 0) << errors;
}

}  // namespace
