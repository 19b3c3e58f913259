// skybinctl run as a child process (argument vector, its own platform root, the password in its environment)
// against the reference service in-process: transfers, item operations, the site and its cache, the kept
// session, failures and usage errors, and the drive commands up to the system process (the drive itself is
// tested end to end in e2e/). Threading: the test thread starts each child and waits for it, bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "platform/files.h"
#include "sbEngine/sbXmlParser.h"
#include "skybin_test/Programs.h"
#include "skybin_test/TempRoot.h"

// Drives the built skybinctl binary through its exit status, standard output and standard error,
// then checks the effect where it lands: in the service's account folder, its log, the local
// folder, or the site as this process loads it. RunProgram prepares the child's environment and
// argument vector, and the fixture's Ctl puts the options for the fixture's own service in front.
// A child keeps nothing in memory for the next one, so site, session and cache carry over through
// the platform root, which the children share with the test. Steps inside a test therefore depend
// on the order in which they run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using sbServerTest::kPassword;
using sbServerTest::kUser;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

// The tests read the exit status and the two streams separately, because results belong on
// standard output and messages on standard error.
typedef skybin_test::ProgramRun Outcome;

// Runs skybinctl with arguments; the environment is the test's (its SKYBIN_ROOT) without SKYBIN_PASSWORD, plus
// password when it is not null. Standard input is /dev/null. Waits at most 60 seconds, then kills the child.
// The system process is never started: SKYBIN_SKYBIND names a program that does not exist.
Outcome RunProgram(const std::vector<std::string>& arguments, const char* password) {
  // The copy is made afresh on each call, so it picks up the SKYBIN_ROOT in force for the running
  // test.
  std::vector<std::string> environment;
  // The lengths 16 and 15 include the equals sign, so a variable whose name merely begins with one
  // of these names is still passed on.
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "SKYBIN_PASSWORD=", 16) != 0 && std::strncmp(*entry, "SKYBIN_SKYBIND=", 15) != 0)
      environment.emplace_back(*entry);
  // Null leaves the variable undefined, which is how a test reaches the "no password supplied"
  // path; an empty string would define it as empty instead.
  if (password) environment.push_back(std::string("SKYBIN_PASSWORD=") + password);
  environment.push_back("SKYBIN_SKYBIND=/nonexistent/skybind");
  // The program's own path takes the place of argv[0]. Arguments stay separate strings, so "My
  // files" arrives as one argument and "/a*b" is not expanded.
  std::vector<std::string> argv = {SKYBINCTL_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return skybin_test::RunProgram(argv, environment, std::chrono::seconds(60));
}

// Plain substring search. Callers append "\n" or a space to the expected text where a longer value
// must not pass as a match.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test its own service and local folder on top of the temporary root. GoogleTest builds
// a new fixture object per test, so login counts and stored files start from nothing.
class SkybinCtlTest : public skybin_test::TempRootTest {
 protected:
  // The base class goes first because HostPath needs its root. The service must be up before
  // m_host is formed, since the port is asked from the running service. A failed ASSERT here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    TempRootTest::SetUp();
    sbServer::ServiceOptions options;
    // Client version 2.5 with its text is what the info and connect tests later expect to be
    // offered, printed as 2.05.
    options.clientVersion = "2.5";
    options.clientText = "Faster transfers";
    m_pService = std::make_unique<sbServerTest::TestService>(options);
    ASSERT_TRUE(m_pService->Ok()) << m_pService->Error();
    m_host = "127.0.0.1:" + std::to_string(m_pService->Port());
    m_local = HostPath("local");
    fs::create_directories(m_local);
  }
  // Reverse order of SetUp: the service is destroyed while the base fixture is still in place.
  void TearDown() override {
    m_pService.reset();
    TempRootTest::TearDown();
  }
  // skybinctl --host <service> --user alice <arguments>, with the account's password in the environment.
  Outcome Ctl(std::vector<std::string> arguments, const char* password = kPassword) {
    arguments.insert(arguments.begin(), {"--host", m_host, "--user", kUser});
    return RunProgram(arguments, password);
  }
  // Host path of an item as the service stores it, which lets a test check a transfer without
  // relying on skybinctl's own reading. The relative path carries no leading slash.
  std::string ServiceFile(const std::string& relative) { return m_pService->AccountDir() + "/" + relative; }
  // Counts successful logins since the service started, by its "login ok" log lines. A refused
  // login adds nothing, so tests compare against running totals.
  int Logins() {
    int count = 0;
    for (const std::string& line : m_pService->LogLines()) count += Contains(line, "login ok") ? 1 : 0;
    return count;
  }
  // No folder of skybinctl is left in the platform's temporary folder.
  bool TempFolderClean() {
    // With the error code overload a missing folder yields an empty iteration instead of an
    // exception, and the answer is then true.
    std::error_code error;
    // rfind with position 0 can match at the start of the name alone, which makes this a prefix
    // test.
    for (const auto& entry : fs::directory_iterator(HostPath("drive_c/windows/temp"), error))
      if (entry.path().filename().string().rfind("skybinctl", 0) == 0) return false;
    return true;
  }

  // Owned here and released in TearDown, ahead of the base class's teardown.
  std::unique_ptr<sbServerTest::TestService> m_pService;
  // Address and port in the form that --host, --proxy and the site's URL setting accept.
  std::string m_host;
  std::string m_local;
};

TEST_F(SkybinCtlTest, PutListGetRoundTrip) {
  // Large enough to fill most of the account's 200000 bytes yet still fit, so the quota line below
  // has a distinctive figure.
  const std::string content(150000, 'x');
  WriteHostFile(m_local + "/in.bin", content);
  // The target is a folder, so the item takes the local file's name and becomes /in.bin.
  Outcome put = Ctl({"put", m_local + "/in.bin", "/"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.err, "");  // no progress bar when standard error is not a terminal
  EXPECT_EQ(ReadHostFile(ServiceFile("in.bin")), content);
  ASSERT_EQ(Ctl({"mkdir", "/docs"}).status, 0);

  Outcome list = Ctl({"ls", "/"});
  ASSERT_EQ(list.status, 0) << list.err;
  // A folder is listed with size 0, while the file row below shows its exact byte count.
  EXPECT_TRUE(Contains(list.out, "drwx------ owner group 0 ")) << list.out;
  EXPECT_TRUE(Contains(list.out, " docs\n")) << list.out;
  EXPECT_TRUE(Contains(list.out, "-rwx------ owner group 150000 ")) << list.out;
  EXPECT_TRUE(Contains(list.out, " in.bin\n")) << list.out;
  // The new folder does not count against the quota: usage equals the 150000 bytes of the one
  // file.
  EXPECT_TRUE(Contains(list.out, "quota: 150000 of 200000 bytes used\n")) << list.out;
  EXPECT_TRUE(TempFolderClean());

  // Into a folder (the remote name is kept), to a relative path, and to a named file.
  Outcome get = Ctl({"get", "/in.bin", m_local + "/"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(ReadHostFile(m_local + "/in.bin"), content);
  // A service path without a leading slash is taken from the root, so in.bin and /in.bin name the
  // same item.
  ASSERT_EQ(Ctl({"get", "in.bin", m_local + "/copy.bin"}).status, 0);
  EXPECT_EQ(ReadHostFile(m_local + "/copy.bin"), content);
  WriteHostFile(m_local + "/empty", "");
  // A transfer of zero bytes must still create its target in both directions, hence the existence
  // check besides the comparison with an empty string.
  ASSERT_EQ(Ctl({"put", m_local + "/empty", "/docs/empty"}).status, 0);
  ASSERT_EQ(Ctl({"get", "/docs/empty", m_local + "/empty.copy"}).status, 0);
  EXPECT_TRUE(HostFileExists(m_local + "/empty.copy"));
  EXPECT_EQ(ReadHostFile(m_local + "/empty.copy"), "");
}

TEST_F(SkybinCtlTest, ItemOperationsAndRefusals) {
  WriteHostFile(m_local + "/a.txt", "A");
  // One command with its expected result. The steps share one account, so each starts from the
  // tree its predecessors left.
  struct Step {
    std::vector<std::string> arguments;
    int status;
    const char* message;  // part of standard error, or null for none
  };
  // The file travels from /docs/sub/a.txt to /docs/sub/b.txt and on to /b.txt, then /docs becomes
  // /papers. Rename takes a bare new name, move takes a destination folder. The refusals run while
  // /papers exists, which is what makes the second mkdir fail with 1003. The last step removes
  // /papers although it still contains sub.
  const Step steps[] = {
      {{"mkdir", "/docs"}, 0, nullptr},
      {{"mkdir", "/docs/sub"}, 0, nullptr},
      {{"put", m_local + "/a.txt", "/docs/sub/a.txt"}, 0, nullptr},
      {{"rename", "/docs/sub/a.txt", "b.txt"}, 0, nullptr},
      {{"move", "/docs/sub/b.txt", "/"}, 0, nullptr},
      {{"rename", "/docs", "papers"}, 0, nullptr},
      {{"mkdir", "/papers"}, 1, "mkdir /papers: error 1003 (Already exists)"},
      {{"get", "/missing", m_local + "/m"}, 1, "get /missing: error 1002 (Not found)"},
      {{"rm", "/nothing"}, 1, "error 1002 (Not found)"},
      {{"mkdir", "/a*b"}, 1, "error 1004 (Bad name)"},
      {{"move", "/b.txt", "/none"}, 1, "error 1002 (Not found)"},
      {{"put", m_local + "/absent", "/x"}, 1, "is not a readable file"},
      {{"rm", "/papers"}, 0, nullptr},
  };
  for (const Step& step : steps) {
    // EXPECT rather than ASSERT inside the loop, so one wrong step does not hide the results of
    // the later ones.
    Outcome outcome = Ctl(step.arguments);
    EXPECT_EQ(outcome.status, step.status) << step.arguments[0] << " " << step.arguments[1] << ": " << outcome.err;
    // A step without a message must leave standard error empty, which also rules out stray
    // warnings on success.
    if (step.message)
      EXPECT_TRUE(Contains(outcome.err, step.message)) << outcome.err;
    else
      EXPECT_EQ(outcome.err, "");
  }
  // The file had been moved to the root before /papers was removed, so it has to survive that
  // removal.
  EXPECT_EQ(ReadHostFile(ServiceFile("b.txt")), "A");
  EXPECT_FALSE(fs::exists(ServiceFile("papers")));
  EXPECT_FALSE(fs::exists(ServiceFile("docs")));
  // A get that the service refuses must not leave a local file behind.
  EXPECT_FALSE(HostFileExists(m_local + "/m"));
}

TEST_F(SkybinCtlTest, SiteSetAndShowAndItsDefaults) {
  struct Setting {
    const char* key;
    std::string value;
  };
  // ProxyEnabled stays 0, so the proxy address is stored and shown while the ls further down still
  // goes straight to the service.
  const Setting settings[] = {
      {"URL", m_host},       {"LoginName", kUser},  {"Description", "My files"}, {"ProxyAddress", "proxy.example"},
      {"ProxyPort", "8080"}, {"ProxyEnabled", "0"}, {"LaunchExplorer", "0"},     {"SaveUserPass", "1"}};
  // Showing a site that has not been saved is a normal answer with status 0, not a failure.
  Outcome fresh = RunProgram({"site", "show"}, nullptr);
  EXPECT_EQ(fresh.status, 0);
  EXPECT_TRUE(Contains(fresh.out, "not saved yet")) << fresh.out;
  for (const Setting& setting : settings) {
    Outcome outcome = RunProgram({"site", "set", setting.key, setting.value}, nullptr);
    EXPECT_EQ(outcome.status, 0) << setting.key << ": " << outcome.err;
  }
  // The password is taken from SKYBIN_PASSWORD, not from the command line; passing it as an
  // argument is refused with status 2 below.
  ASSERT_EQ(RunProgram({"site", "set", "PassWord"}, kPassword).status, 0);

  Outcome show = RunProgram({"site", "show"}, nullptr);
  ASSERT_EQ(show.status, 0) << show.err;
  // The newline added to each line pins the end of the value, so 8080 would not pass for 80801.
  // The password appears just as "(set)".
  for (const std::string& line :
       {"URL: " + m_host, std::string("LoginName: alice"), std::string("Description: My files"),
        std::string("ProxyAddress: proxy.example"), std::string("ProxyPort: 8080"), std::string("ProxyEnabled: 0"),
        std::string("LaunchExplorer: 0"), std::string("SaveUserPass: 1"), std::string("PassWord: (set)")})
    EXPECT_TRUE(Contains(show.out, line + "\n")) << line << "\n" << show.out;
  // Both streams are searched, since a message could reveal the password as easily as the listing.
  EXPECT_FALSE(Contains(show.out + show.err, kPassword));
  EXPECT_FALSE(Contains(show.out + show.err, "pa&ss"));
  // Loaded in the test process from the root the children wrote to, so this checks what was really
  // saved rather than what show prints.
  cxSiteParams site;
  ASSERT_EQ(site.SITE_LoadParams(CXSITE_SKYBIN_NAME), 1);
  EXPECT_STREQ(site.GetPassword(), kPassword);

  // Service commands now need neither options nor SKYBIN_PASSWORD.
  Outcome list = RunProgram({"ls", "/"}, nullptr);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, "quota: 0 of 200000 bytes used")) << list.out;

  struct Refused {
    std::vector<std::string> arguments;
    int status;
  };
  // Status 1 marks a known setting whose value is refused, such as port 70000 above the limit of
  // 65535. Status 2 marks a wrong command line: a key that site set does not take, a missing or
  // surplus argument, or a password given as text.
  const Refused refused[] = {
      {{"site", "set", "ProxyPort", "70000"}, 1},
      {{"site", "set", "ProxyEnabled", "2"}, 1},
      {{"site", "set", "URL", "a/b"}, 1},
      {{"site", "set", "URL", "..x"}, 1},
      {{"site", "set", "Tessel", "X:"}, 2},
      {{"site", "set", "Bogus", "1"}, 2},
      {{"site", "set", "PassWord", "secret"}, 2},
      {{"site", "set", "URL"}, 2},
      {{"site", "show", "extra"}, 2},
      {{"site"}, 2},
  };
  for (const Refused& r : refused) {
    // A different password is supplied on purpose: if one of the refused commands stored it after
    // all, the comparison after the reload would show it.
    Outcome outcome = RunProgram(r.arguments, "other password");
    EXPECT_EQ(outcome.status, r.status) << r.arguments.back() << ": " << outcome.err;
  }
  // The object still holds the values of its first load, so it must be loaded again to see whether
  // the refused commands changed anything.
  ASSERT_EQ(site.SITE_LoadParams(CXSITE_SKYBIN_NAME), 1);
  EXPECT_STREQ(site.GetPassword(), kPassword);
  EXPECT_EQ(site.GetProxyPort(), 8080u);
  EXPECT_STREQ(site.GetURL(), m_host.c_str());
}

TEST_F(SkybinCtlTest, SettingsOfTheDrivesTimeLimits) {
  Outcome defaults = RunProgram({"settings", "show"}, nullptr);
  EXPECT_EQ(defaults.status, 0) << defaults.err;
  // The space after the number ends it, so a value of 600 would not match "60 ".
  for (const char* line : {"RequestTimeout: 60 ", "MinTransferRate: 1024 ", "ListingLifetime: 60 "})
    EXPECT_TRUE(Contains(defaults.out, line)) << defaults.out;
  // Lower case is deliberate: setting names are matched without regard to case, and show prints
  // the usual spelling.
  EXPECT_EQ(RunProgram({"settings", "set", "requesttimeout", "5"}, nullptr).status, 0);
  // Zero is a valid listing lifetime, whereas a request timeout of zero is refused below.
  EXPECT_EQ(RunProgram({"settings", "set", "ListingLifetime", "0"}, nullptr).status, 0);
  struct Refused {
    std::vector<std::string> arguments;
  } refused[] = {{{"settings", "set", "RequestTimeout", "0"}},    {{"settings", "set", "ListingLifetime", "-1"}},
                 {{"settings", "set", "MinTransferRate", "12x"}}, {{"settings", "set", "Bogus", "1"}},
                 {{"settings", "set", "RequestTimeout"}},         {{"settings"}}};
  // A bad value here is a usage error with status 2, unlike site set, where a refused value of a
  // known key gives 1.
  for (const Refused& r : refused) EXPECT_EQ(RunProgram(r.arguments, nullptr).status, 2) << r.arguments.back();
  // The two accepted changes are visible, and MinTransferRate still has its default after the
  // refused "12x".
  Outcome show = RunProgram({"settings", "show"}, nullptr);
  for (const char* line : {"RequestTimeout: 5 ", "MinTransferRate: 1024 ", "ListingLifetime: 0 "})
    EXPECT_TRUE(Contains(show.out, line)) << show.out;
}

TEST_F(SkybinCtlTest, CacheUsageAndClear) {
  ASSERT_EQ(RunProgram({"cache", "usage"}, nullptr).status, 1);  // no site yet
  // The URL alone is enough to give the site a cache folder; neither user nor password is needed.
  ASSERT_EQ(RunProgram({"site", "set", "URL", "cachehost"}, nullptr).status, 0);
  cxSiteParams site;
  ASSERT_EQ(site.SITE_LoadParams(CXSITE_SKYBIN_NAME), 1);
  char folder[1024];
  ASSERT_EQ(site.SITE_GetCacheFolder(folder, sizeof folder), 1);
  std::string host;
  // The site reports its folder as a DOS path, which has to be mapped into the temporary root
  // before the test can create files there.
  ASSERT_TRUE(platform::DosPathToHost(folder, host));
  fs::create_directories(host);
  // Sizes add up to 195. Names spell the path with dots: root.tsd is the listing of the root,
  // root.docs.tsd that of docs, and the others ending in .txt are cached contents. The file ~keep
  // belongs to neither kind.
  const std::vector<std::pair<std::string, size_t>> files = {
      {"root.a.txt", 100}, {"root.tsd", 20}, {"root.docs.tsd", 30}, {"root.docs.b.txt", 40}, {"~keep", 5}};
  for (const auto& file : files) WriteHostFile(host + "/" + file.first, std::string(file.second, 'c'));
  // Returns the survivors in the order of the table above, so the expected vectors must be written
  // in that order too.
  auto remaining = [&] {
    std::vector<std::string> names;
    for (const auto& file : files)
      if (HostFileExists(host + "/" + file.first)) names.push_back(file.first);
    return names;
  };

  Outcome usage = RunProgram({"cache", "usage"}, nullptr);
  ASSERT_EQ(usage.status, 0) << usage.err;
  EXPECT_TRUE(Contains(usage.out, "195 bytes in ")) << usage.out;
  // Drops just the listing of docs. The cached file inside docs and the listing of the root
  // remain.
  ASSERT_EQ(RunProgram({"cache", "clear", "--dirs", "docs"}, nullptr).status, 0);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"root.a.txt", "root.tsd", "root.docs.b.txt", "~keep"}));
  // Removes cached contents at any depth, here root.a.txt and root.docs.b.txt, and leaves listings
  // alone.
  ASSERT_EQ(RunProgram({"cache", "clear", "--files"}, nullptr).status, 0);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"root.tsd", "~keep"}));
  // Without options both kinds go, but a file that is neither stays, and the usage afterwards
  // still counts its 5 bytes.
  ASSERT_EQ(RunProgram({"cache", "clear"}, nullptr).status, 0);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"~keep"}));
  EXPECT_TRUE(Contains(RunProgram({"cache", "usage"}, nullptr).out, "5 bytes in "));
}

TEST_F(SkybinCtlTest, TheSessionIsKeptRenewedAndEnded) {
  // The first command logs in and keeps the session; the second is a new process that finds it, so
  // the service sees one login.
  ASSERT_EQ(Ctl({"ls", "/"}).status, 0);
  ASSERT_EQ(Ctl({"mkdir", "/a"}).status, 0);
  EXPECT_EQ(Logins(), 1);
  // The service forgot the session: the next command logs in again by itself.
  m_pService->AdvanceClock(2 * 24 * 3600);
  Outcome renewed = Ctl({"mkdir", "/b"});
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(Logins(), 2);
  EXPECT_TRUE(fs::exists(ServiceFile("b")));
  // A renewal that fails names the login's failure, not the ended session.
  m_pService->AdvanceClock(2 * 24 * 3600);
  // The wrong password matters here because the kept session has expired. While a session is
  // valid, the command would not need to log in.
  Outcome refused = Ctl({"mkdir", "/c"}, "wrong password");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "error 3 (Login Failed)")) << refused.err;
  // The failed renewal does not block the next attempt, which logs in with the right password and
  // brings the count from 2 to 3.
  ASSERT_EQ(Ctl({"mkdir", "/c"}).status, 0);
  EXPECT_EQ(Logins(), 3);
  ASSERT_EQ(Ctl({"logout"}).status, 0);
  ASSERT_EQ(Ctl({"logout"}).status, 0);  // nothing left to end
  // Logout ended the kept session, so this listing has to log in anew, the fourth time.
  ASSERT_EQ(Ctl({"ls", "/"}).status, 0);
  EXPECT_EQ(Logins(), 4);
  // Another account does not take over the kept session.
  Outcome other = RunProgram({"--host", m_host, "--user", "mallory", "ls", "/"}, kPassword);
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(Contains(other.err, "error 3 (Login Failed)")) << other.err;
}

TEST_F(SkybinCtlTest, FailuresNameTheCodeAndText) {
  Outcome bad = Ctl({"ls", "/"}, "wrong password");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Contains(bad.err, "login as alice at " + m_host + ": error 3 (Login Failed)")) << bad.err;
  // A failed command writes nothing to standard output, so a script does not take a partial result
  // for a listing.
  EXPECT_EQ(bad.out, "");
  // Standard input is /dev/null, so ReadSecret returns false without prompting and the message
  // points to the variable instead.
  Outcome noPassword = Ctl({"ls", "/"}, nullptr);  // no terminal to ask on
  EXPECT_EQ(noPassword.status, 1);
  EXPECT_TRUE(Contains(noPassword.err, "SKYBIN_PASSWORD")) << noPassword.err;

  // Starting a service and stopping it yields a port that was just in use and now has no listener,
  // so the connection fails at once instead of running into a time limit.
  sbServerTest::TestService closed;
  std::string closedHost = "127.0.0.1:" + std::to_string(closed.Port());
  closed.Stop();
  Outcome unreachable = RunProgram({"--host", closedHost, "--user", kUser, "mkdir", "/x"}, kPassword);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(Contains(unreachable.err, "error 2 (Unable to open connection to Skybin)")) << unreachable.err;
  // Neither an option nor a saved site names a host. The command line itself is well formed, hence
  // status 1 rather than 2.
  Outcome noHost = RunProgram({"ls", "/"}, kPassword);
  EXPECT_EQ(noHost.status, 1);
  EXPECT_TRUE(Contains(noHost.err, "no service host")) << noHost.err;
}

TEST_F(SkybinCtlTest, UsageErrorsExitTwo) {
  // Most cases give no host, and none is saved. Status 2 therefore also shows that the syntax is
  // checked first, because a missing host would end with 1. The set covers wrong argument counts,
  // a new name with a slash or "..", a host with a scheme, port 99999 above 65535 and unknown
  // options or subcommands.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"ls"},
      {"ls", "/", "/x"},
      {"get", "/a"},
      {"put", "a", "b", "c"},
      {"rename", "/a", "x/y"},
      {"rename", "/a", ".."},
      {"info", "x"},
      {"--host"},
      {"--host", "http://x/", "ls", "/"},
      {"--proxy", "nohostport", "ls", "/"},
      {"--proxy", "h:99999", "ls", "/"},
      {"--password", "x", "ls", "/"},
      {"cache"},
      {"cache", "clear", "--all"},
      {"cache", "clear", "a", "b"},
      {"cache", "bogus"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    // The password is supplied so that its absence cannot be the reason for a failure.
    Outcome outcome = RunProgram(arguments, kPassword);
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_EQ(outcome.status, 2) << shown << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "usage: skybinctl")) << shown;
  }
  // Help that was asked for is a result: status 0 and standard output. After an error the same
  // usage text goes to standard error.
  Outcome help = RunProgram({"--help"}, nullptr);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Contains(help.out, "usage: skybinctl"));
}

TEST_F(SkybinCtlTest, InfoAndProxy) {
  Outcome info = Ctl({"info"});
  ASSERT_EQ(info.status, 0) << info.err;
  // The minor number is printed with two digits, so the 2.5 set in SetUp appears as 2.05.
  EXPECT_TRUE(Contains(info.out, "offered version: 2.05\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "upgrade available: yes\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "upgrade text: Faster transfers\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "upgrade url: http://" + m_host + "/download/sbwin9x.exe\n")) << info.out;
  // Through a proxy (the service itself takes the absolute request paths) to a host name it never resolves.
  Outcome proxied =
      RunProgram({"--host", "skybin.invalid", "--user", kUser, "--proxy", m_host, "mkdir", "/p"}, kPassword);
  EXPECT_EQ(proxied.status, 0) << proxied.err;
  EXPECT_TRUE(fs::exists(ServiceFile("p")));
}

TEST_F(SkybinCtlTest, ConnectMakesTheSiteProvesTheAccountAndAnnouncesTheUpgrade) {
  // The service offers 2.5: the notice names it with its text and address; then login and logout, and the
  // mapping fails only because no system process can be started.
  Outcome connect = RunProgram({"connect", "x:", "--host", m_host, "--user", kUser}, kPassword);
  EXPECT_EQ(connect.status, 1) << connect.err;
  EXPECT_EQ(connect.out, "");
  EXPECT_TRUE(Contains(connect.err, "A new version of the Skybin client is now available: 2.05\n")) << connect.err;
  EXPECT_TRUE(Contains(connect.err, "\nFaster transfers\n")) << connect.err;
  EXPECT_TRUE(Contains(connect.err, "Get it from http://" + m_host + "/download/sbwin9x.exe\n")) << connect.err;
  EXPECT_TRUE(Contains(connect.err, "error 1222 (the system process skybind could not be reached or started)"))
      << connect.err;
  // Connect logs in to prove the account and logs out again, so it leaves exactly one of each in
  // the log even though the mapping fails.
  EXPECT_EQ(Logins(), 1);
  int logouts = 0;
  for (const std::string& line : m_pService->LogLines()) logouts += Contains(line, "logout") ? 1 : 0;
  EXPECT_EQ(logouts, 1);
  // The site is saved once the account is proven, before the mapping is tried. Exit status 1
  // therefore does not mean that nothing was stored.
  cxSiteParams site;
  ASSERT_EQ(site.SITE_LoadParams(CXSITE_SKYBIN_NAME), 1);
  EXPECT_STREQ(site.GetURL(), m_host.c_str());
  EXPECT_STREQ(site.GetUsername(), kUser);
  EXPECT_STREQ(site.GetPassword(), kPassword);
  EXPECT_STREQ(site.GetTessel(), "X:");
  EXPECT_STRNE(site.GetDescription(), "");
  EXPECT_TRUE(TempFolderClean());

  // Later the site supplies host, user and password; a wrong password stops before the mapping.
  Outcome again = RunProgram({"connect", "Y:"}, nullptr);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Contains(again.err, "error 1222")) << again.err;
  EXPECT_EQ(Logins(), 2);
  // A password in the environment takes precedence over the saved one, which is why this login
  // fails although the site holds the right password.
  Outcome refused = RunProgram({"connect", "X:"}, "wrong password");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "Unable to connect to Skybin as alice: error 3 (Login Failed)")) << refused.err;
  EXPECT_FALSE(Contains(refused.err, "1222")) << refused.err;
  ASSERT_EQ(site.SITE_LoadParams(CXSITE_SKYBIN_NAME), 1);
  EXPECT_STREQ(site.GetPassword(), kPassword);  // only a proven account is kept
  // The refused connect asked for X:, so the letter of the previous connect must still be there.
  // Letter and password are both left untouched by a failed login.
  EXPECT_STREQ(site.GetTessel(), "Y:");
}

TEST_F(SkybinCtlTest, AForcedUpgradeEndsConnectBeforeTheLogin) {
  sbServer::ServiceOptions options;
  options.clientVersion = "9.9";
  options.forceUpgrade = 1;
  options.clientText = "Required fixes";
  // A second service beside the fixture's, because the options are fixed when it is constructed.
  sbServerTest::TestService forcing(options);
  ASSERT_TRUE(forcing.Ok()) << forcing.Error();
  const std::string host = "127.0.0.1:" + std::to_string(forcing.Port());
  Outcome connect = RunProgram({"connect", "X:", "--host", host, "--user", kUser}, kPassword);
  EXPECT_EQ(connect.status, 1);
  EXPECT_TRUE(Contains(connect.err, "available: 9.09\n")) << connect.err;
  EXPECT_TRUE(Contains(connect.err, "\nRequired fixes\n")) << connect.err;
  EXPECT_TRUE(Contains(connect.err, "must be upgraded")) << connect.err;
  EXPECT_FALSE(Contains(connect.err, "1222")) << connect.err;
  // The log shows how far connect went: a forced upgrade stops it before any login, and it names
  // the download address without fetching from it.
  for (const std::string& line : forcing.LogLines()) {
    EXPECT_FALSE(Contains(line, "login")) << line;
    EXPECT_FALSE(Contains(line, "download")) << line;
  }
  EXPECT_TRUE(TempFolderClean());

  // A service that cannot be reached fails the query with its text.
  sbServerTest::TestService closed;
  const std::string closedHost = "127.0.0.1:" + std::to_string(closed.Port());
  closed.Stop();
  // The version query comes before the login, so an unreachable host is reported as a failed query
  // here and not as a failed login.
  Outcome unreachable = RunProgram({"connect", "X:", "--host", closedHost, "--user", kUser}, kPassword);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(Contains(unreachable.err, "Unable to query client information: error 2")) << unreachable.err;
}

TEST_F(SkybinCtlTest, DriveCommandsWithoutTheSystemProcess) {
  // Having no system process is a valid state for status, which exits 0; disconnect and sync need
  // a drive or the process and exit 1.
  Outcome status = RunProgram({"status"}, nullptr);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(Contains(status.out, "no drives connected (the system process skybind is not running)\n")) << status.out;
  EXPECT_TRUE(Contains(status.out, "site: Skybin (not saved yet)\n")) << status.out;

  Outcome disconnect = RunProgram({"disconnect", "X:"}, nullptr);
  EXPECT_EQ(disconnect.status, 1);
  EXPECT_TRUE(Contains(disconnect.err, "X: is not connected")) << disconnect.err;
  Outcome sync = RunProgram({"sync"}, nullptr);
  EXPECT_EQ(sync.status, 1);
  EXPECT_TRUE(Contains(sync.err, "skybind is not running")) << sync.err;

  // Letters taken by the system, and a first connect without a host.
  for (const char* letter : {"C:", "Z:", "B:"}) {
    Outcome taken = RunProgram({"connect", letter, "--host", m_host, "--user", kUser}, kPassword);
    EXPECT_EQ(taken.status, 1) << letter;
    EXPECT_TRUE(Contains(taken.err, "is not free")) << taken.err;
  }
  Outcome noHost = RunProgram({"connect", "X:", "--user", kUser}, kPassword);
  EXPECT_EQ(noHost.status, 1);
  EXPECT_TRUE(Contains(noHost.err, "no service host")) << noHost.err;
  // The checks of the letter and of the host come before the login, so none of the attempts above
  // reached the account.
  EXPECT_EQ(Logins(), 0);

  ASSERT_EQ(RunProgram({"site", "set", "URL", m_host}, nullptr).status, 0);
  ASSERT_EQ(RunProgram({"site", "set", "LoginName", kUser}, nullptr).status, 0);
  status = RunProgram({"status"}, nullptr);
  // A saved site is shown with its id, host and user, and with "drive none" as long as no connect
  // has stored a letter.
  EXPECT_TRUE(Contains(status.out, "site: Skybin (id 1), host " + m_host + ", user alice, drive none\n")) << status.out;
  EXPECT_FALSE(Contains(status.out, "quota")) << status.out;
}

TEST_F(SkybinCtlTest, DriveCommandUsageErrorsExitTwo) {
  // A drive is one letter and a colon, so X, 1: and XY: are refused. Options must be spelled in
  // full and belong to the command: --al does not stand for --all, and disconnect takes no --host.
  // The argument of --wait must be a number that is not negative.
  const std::vector<std::vector<std::string>> cases = {
      {"connect"},
      {"connect", "X"},
      {"connect", "1:"},
      {"connect", "XY:"},
      {"connect", "X:", "Y:"},
      {"connect", "X:", "--force"},
      {"connect", "X:", "--host"},
      {"connect", "X:", "--host", "a/b"},
      {"connect", "X:", "--user", ""},
      {"disconnect"},
      {"disconnect", "X:", "--host", "h"},
      {"disconnect", "X:", "--forced"},
      {"status", "X:"},
      {"status", "--al"},
      {"sync", "--wait"},
      {"sync", "--wait", "-1"},
      {"sync", "--wait", "ten"},
      {"sync", "X:"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    Outcome outcome = RunProgram(arguments, kPassword);
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_EQ(outcome.status, 2) << shown << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "usage: skybinctl")) << shown;
  }
  EXPECT_EQ(Logins(), 0);
}

// Writes a listing file of the site's cache: each entry a name and whether it is a folder.
void WriteListing(const std::string& path, const std::vector<std::pair<std::string, bool>>& entries) {
  std::string bytes;
  for (const auto& [name, folder] : entries) {
    // Zero-initialised, so the name stays terminated after strncpy copies at most
    // SB_LISTING_NAME_SIZE - 1 characters, and fields not set here are 0.
    sbListingRecord record{};
    record.m_wLength = SB_LISTING_RECORD_SIZE;
    record.m_dwAttributes = folder ? 16 : 32;
    std::strncpy(record.m_szName, name.c_str(), SB_LISTING_NAME_SIZE - 1);
    // Records are written as raw bytes one after another with no header or separator, the layout a
    // listing file has in the cache.
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  // A blanked record (an item deleted since) offers nothing.
  bytes.append(std::string(SB_LISTING_RECORD_SIZE, '\0'));
  WriteHostFile(path, bytes);
}

// Service paths come from the listings cached on this computer; the shell's completion offers them, the
// commands, their options and the connected drives.
TEST_F(SkybinCtlTest, CompletionFromTheCachedListings) {
  EXPECT_EQ(RunProgram({"complete", "/"}, nullptr).out, "");  // no site yet: nothing, and no failure
  ASSERT_EQ(RunProgram({"site", "set", "URL", m_host}, nullptr).status, 0);
  cxSiteParams site;
  ASSERT_EQ(site.SITE_LoadParams(CXSITE_SKYBIN_NAME), 1);
  char folder[1024];
  ASSERT_EQ(site.SITE_GetCacheFolder(folder, sizeof folder), 1);
  std::string cache;
  ASSERT_TRUE(platform::DosPathToHost(folder, cache));
  fs::create_directories(cache);
  // The listing of a folder is named after its path with dots, so /Documents is described by
  // root.Documents.tsd. Pictures gets no file of its own on purpose.
  WriteListing(cache + "/root.tsd", {{"Documents", true}, {"Desk notes.txt", false}, {"Pictures", true}});
  WriteListing(cache + "/root.Documents.tsd", {{"Shopping list.txt", false}, {"2026", true}});

  // Matches ignore case and keep the order of the listing, so "/d" yields Documents before Desk
  // notes.txt. Folders end in a slash, ready for the next level, and a prefix without a leading
  // slash is completed from the root. A folder with no cached listing gives an empty answer with
  // status 0.
  const struct {
    const char* prefix;
    const char* expected;
  } cases[] = {
      {"/", "/Documents/\n/Desk notes.txt\n/Pictures/\n"},
      {"/d", "/Documents/\n/Desk notes.txt\n"},
      {"docu", "/Documents/\n"},
      {"/Documents/", "/Documents/Shopping list.txt\n/Documents/2026/\n"},
      {"/Documents/s", "/Documents/Shopping list.txt\n"},
      {"/Pictures/", ""},  // never listed here
      {"/x", ""},
  };
  for (const auto& c : cases) {
    Outcome outcome = RunProgram({"complete", c.prefix}, nullptr);
    EXPECT_EQ(outcome.status, 0) << c.prefix << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.expected) << c.prefix;
  }

  // The bash completion, as the shell calls it for the word under the cursor.
  auto complete = [&](const std::string& line) {
    // The line is pasted into a bash array, so bash itself splits it into words and '' becomes an
    // empty last word. COMP_CWORD points at that last word, the one to complete. With an empty
    // COMPREPLY, printf still prints one newline.
    std::string script = "source " + std::string(SKYBINCTL_COMPLETION) + "\nCOMP_WORDS=(" + line +
                         ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_skybinctl\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("SKYBIN_SKYBIND=/nonexistent/skybind");
    return skybin_test::RunProgram({"/bin/bash", "-c", script}, environment, std::chrono::seconds(30)).out;
  };
  const std::string program = SKYBINCTL_PROGRAM;
  // Expected output is one candidate per line. An option with its value before the command is
  // stepped over, so "--host h s" still offers commands. Spaces in names come back escaped for the
  // shell, and the second argument of put is completed as a service path.
  const struct {
    std::string line;
    const char* expected;
  } lines[] = {
      {program + " st", "status\n"},
      {program + " --host h s", "status\nsync\nsite\nsettings\n"},
      {program + " ls /Documents/S", "/Documents/Shopping\\ list.txt\n"},
      {program + " get /D", "/Documents/\n/Desk\\ notes.txt\n"},
      {program + " put local.txt /Doc", "/Documents/\n"},
      {program + " status --", "--all\n--help\n"},
      {program + " cache clear --", "--files\n--dirs\n"},
      {program + " settings set L", "ListingLifetime\n"},
      {program + " site set Pass", "PassWord\n"},
      {program + " connect x", "X:\n"},
      {program + " disconnect ''", "\n"},  // no skybind: no connected drive to offer
  };
  for (const auto& l : lines) EXPECT_EQ(complete(l.line), l.expected) << l.line;
}

}  // namespace
