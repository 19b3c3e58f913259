// Tests of the skybin-server command line. Single-threaded.
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace {

using sbServer::CommandLine;

// The refused rows mostly change one thing in a valid line, so that a single rule decides. Port
// 65536 is one above the largest port, "a" has no port, version "1" lacks the second number, and 2
// is neither of the two values of --force-upgrade. Other rows mix options of one mode into the
// other, leave out a value or give a certificate without its key.
TEST(CommandLineTest, AcceptsTheTwoFormsAndRefusesMixtures) {
  struct Case {
    // Holds the options without the program name, as main passes them.
    std::vector<std::string> arguments;
    bool ok;
    // Read only when ok is true; the refused rows fill it with {}, which means nothing there.
    CommandLine::Mode mode;
  } cases[] = {
      {{"--root", "/r", "--listen", "127.0.0.1:0"}, true, CommandLine::Mode::kServe},
      {{"--root", "/r", "--listen", "0.0.0.0:8080", "--installer-dir", "/i", "--client-version", "1.10",
        "--force-upgrade", "1", "--server-name", "skybin.example:8080", "--server-ip", "10.0.0.1"},
       true,
       CommandLine::Mode::kServe},
      {{"--root", "/r", "--add-user", "bob", "--quota", "5000"}, true, CommandLine::Mode::kAddUser},
      {{"--help"}, true, CommandLine::Mode::kHelp},
      {{"--version"}, true, CommandLine::Mode::kVersion},
      {{"--listen", "127.0.0.1:0"}, false, {}},
      {{"--root", "/r"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--add-user", "x"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--quota", "5"}, false, {}},
      {{"--root", "/r", "--add-user", "x", "--force-upgrade", "1"}, false, {}},
      {{"--root", "/r", "--listen", "a:65536"}, false, {}},
      {{"--root", "/r", "--listen", "a"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--client-version", "1"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--force-upgrade", "2"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--client-text", "a=b"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--server-name", "a\nb"}, false, {}},
      {{"--root", "/r", "--add-user", "x", "--quota", "-1"}, false, {}},
      {{"--root", "/r", "--listen"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--bogus", "1"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--threads", "0"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--head-timeout", "x"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--login-delay-cap", "99999999999"}, false, {}},
      {{"--root", "/r", "--add-user", "x", "--threads", "4"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--tls-cert", "/c.pem", "--tls-key", "/k.pem"},
       true,
       CommandLine::Mode::kServe},
      {{"--root", "/r", "--listen", "a:1", "--tls-cert", "/c.pem"}, false, {}},
      {{"--root", "/r", "--add-user", "x", "--tls-key", "/k.pem", "--tls-cert", "/c.pem"}, false, {}},
      {{"--root", "/r", "--listen", "a:1", "--head-limit", "10"}, false, {}},
  };
  for (const Case& c : cases) {
    // The result and the message are new for each row, so a mode or an error left by an earlier
    // row cannot make a later one pass.
    CommandLine line;
    std::string error;
    // Joins the options with spaces, so a failure shows which row it came from, for example
    // "--root /r --listen a ".
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    // An EXPECT lets the loop go on after a failure, so one run reports all the rows that are
    // wrong.
    EXPECT_EQ(sbServer::ParseCommandLine(c.arguments, line, error), c.ok) << shown << error;
    if (c.ok) {
      EXPECT_EQ(line.mode, c.mode) << shown;
    } else {
      // main prints this message in front of the usage, so a refusal has to say what was wrong.
      EXPECT_FALSE(error.empty()) << shown;
    }
  }
}

TEST(CommandLineTest, KeepsTheValues) {
  CommandLine line;
  std::string error;
  // The checks below mean nothing if the parse failed, so this one ends the test.
  ASSERT_TRUE(sbServer::ParseCommandLine(
      {"--root", "/srv/sky", "--listen", "localhost:8080", "--client-version", "1.10", "--force-upgrade", "1"}, line,
      error));
  EXPECT_EQ(line.root, "/srv/sky");
  // The value "localhost:8080" is split at the colon into a text address and a numeric port.
  EXPECT_EQ(line.listenAddress, "localhost");
  EXPECT_EQ(line.listenPort, 8080);
  // The version stays text; as a number, 1.10 would turn into 1.1.
  EXPECT_EQ(line.clientVersion, "1.10");
  EXPECT_EQ(line.forceUpgrade, 1);
  EXPECT_EQ(line.limits.threadCount, 8);  // the limits keep their defaults unless given
  // This is the second group of settings: connection limits are kept in limits, login delays in
  // logins, and _Serve hands both on.
  EXPECT_EQ(line.logins.delayCapSeconds, 30);
  // The same object is parsed into again. The checks after it look only at the user name and the
  // quota, which the first command line did not give.
  ASSERT_TRUE(sbServer::ParseCommandLine({"--root", "/r", "--add-user", "bob"}, line, error));
  EXPECT_EQ(line.userName, "bob");
  // No --quota was given, so the default has to be filled in.
  EXPECT_EQ(line.quota, CommandLine::kDefaultQuota);
}

TEST(CommandLineTest, EveryLimitIsASetting) {
  CommandLine line;
  std::string error;
  // Nearly all the values differ from each other, so a number stored in the wrong field shows up
  // below; only --head-timeout and --login-delay share the value 2. The thread count 3 and the
  // delay cap 60 also differ from their defaults of 8 and 30, so an ignored option would be
  // noticed.
  ASSERT_TRUE(sbServer::ParseCommandLine({"--root",
                                          "/r",
                                          "--listen",
                                          "a:1",
                                          "--threads",
                                          "3",
                                          "--queue",
                                          "5",
                                          "--idle-timeout",
                                          "7",
                                          "--head-timeout",
                                          "2",
                                          "--body-min-rate",
                                          "0",
                                          "--body-rate-window",
                                          "4",
                                          "--connections-per-address",
                                          "9",
                                          "--connections",
                                          "11",
                                          "--request-timeout",
                                          "13",
                                          "--head-limit",
                                          "2048",
                                          "--login-free-failures",
                                          "6",
                                          "--login-delay",
                                          "2",
                                          "--login-delay-cap",
                                          "60",
                                          "--login-forget",
                                          "120"},
                                         line, error))
      << error;
  EXPECT_EQ(line.limits.threadCount, 3);
  EXPECT_EQ(line.limits.queueLimit, 5);
  EXPECT_EQ(line.limits.idleSeconds, 7);
  EXPECT_EQ(line.limits.headSeconds, 2);
  // Zero is a valid value for this setting, whereas the table of the first test has --threads 0
  // refused.
  EXPECT_EQ(line.limits.minRate, 0);
  EXPECT_EQ(line.limits.rateWindowSeconds, 4);
  EXPECT_EQ(line.limits.connectionsPerAddress, 9);
  EXPECT_EQ(line.limits.connectionLimit, 11);
  EXPECT_EQ(line.limits.requestSeconds, 13);
  // The suffix makes the constant unsigned like the field, which avoids a comparison of mixed
  // signs. The value is accepted, while a head limit of 10 is refused in the first test.
  EXPECT_EQ(line.limits.headLimit, 2048u);
  EXPECT_EQ(line.logins.freeFailures, 6);
  EXPECT_EQ(line.logins.delaySeconds, 2);
  EXPECT_EQ(line.logins.delayCapSeconds, 60);
  EXPECT_EQ(line.logins.forgetSeconds, 120);
  // --help names every limit and the TLS files.
  std::string usage = sbServer::CommandLineUsage();
  // The space after "--connections" and "--login-delay" matters: without it, the longer
  // "--connections-per-address" and "--login-delay-cap" would satisfy the search even if the short
  // options were absent from the help. A new limit needs its name added to this list, since
  // nothing else here links the help to the parser.
  for (const char* option : {"--threads", "--queue", "--connections ", "--connections-per-address", "--idle-timeout",
                             "--head-timeout", "--request-timeout", "--head-limit", "--body-min-rate",
                             "--body-rate-window", "--login-free-failures", "--login-account-free-failures",
                             "--login-delay ", "--login-delay-cap", "--login-forget", "--tls-cert", "--tls-key"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

}  // namespace
