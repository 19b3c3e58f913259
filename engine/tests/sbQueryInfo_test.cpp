// The client-information query and the plain installer download against a scripted loopback peer: the
// request text with the engine's own version, the reply keys, the first-time flag in the registry, and
// downloads that are whole or absent. The peer serves from its own thread and is joined before results are read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ScriptedPeer.h"
#include "cxTools/cxRegistry.h"
#include "sbEngine/sbHttpEngine.h"
#include "skybin_test/TempRoot.h"

namespace {

using engine_test::PatternBytes;
using engine_test::PeerExchange;
using engine_test::ScriptedPeer;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

// The key under HKEY_CURRENT_USER that holds FirstTimeCaller, which a test can seed before a query
// or read back after it.
const char kSettings[] = "SoftWare\\Skybin\\Settings";

class sbQueryInfoTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(HostPath("drive_c/sbcache"));
    engine.SetServerUrl(peer.HostPort().c_str());
    engine.SetLineTimeout(10);
    // Each test scripts one reply per request; the engine's own tests cover retries.
    engine.SetRetries(false);
  }
  // The format must take exactly two ints. It is a parameter because the request writes the
  // version in two ways: 4 and 5 would give "4.5" in the body but "4.05" in the User-Agent line.
  static std::string Version(const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, SBENGINE_MAJOR, SBENGINE_MINOR);
    return text;
  }
  // Builds the exact bytes expected on the wire, so the user name must be passed already encoded,
  // as in "bob%40home". Content-length counts the body alone and leaves out the seven bytes of
  // line ends and space that follow it.
  std::string InfoRequest(const std::string& host, const std::string& user, int firstTime) {
    std::string body = "username=" + user + "&client_type=sbwin9x/" + Version("%d.%d") +
                       "&client_version=" + Version("%d.%d") + "&first_time=" + std::to_string(firstTime);
    return "POST /cgi-bin/client/client_info.cgi HTTP/1.0\r\nHost: " + host +
           "\r\nContent-length: " + std::to_string(body.size()) + "\r\nUser-Agent: sbwin9x/" + Version("%d.%02d") +
           "\r\nAccept: *.*\r\nContent-type: application/x-www-form-urlencoded\r\n\r\n" + body + "\r\n \r\n\r\n";
  }
  // The 99 survives when the key or the value is absent, which tells "never written" apart from a
  // stored 0 or 1.
  static DWORD StoredFirstTime() {
    cxRegistry registry;
    DWORD value = 99;
    if (registry.RegOpenRead(HKEY_CURRENT_USER, kSettings)) registry.RegGetNum("FirstTimeCaller", &value);
    return value;
  }
  std::string Dos(const std::string& name) { return "C:\\" + name; }
  std::string Host(const std::string& name) { return HostPath("drive_c/" + name); }

  ScriptedPeer peer;
  sbHttpEngine engine{"sbwin9x"};
};

TEST_F(sbQueryInfoTest, FreshEngineDefaults) {
  EXPECT_STREQ(engine.GetUpgradeUrl(), "http://www.skybin.example/download/sbwin9x.exe");
  EXPECT_EQ(engine.GetIsFirstTime(), 1);
  EXPECT_EQ(engine.GetClientVerMaj(), 0);
  EXPECT_EQ(engine.GetClientVerMin(), 0);
  // SetUp has already pointed the fixture's engine at the peer, so the default server can only be
  // seen on a new engine.
  sbHttpEngine other("sbwin9x");
  EXPECT_STREQ(other.GetServerUrl(), "www.skybin.example");
}

TEST_F(sbQueryInfoTest, RequestKeysAndFirstTimeFlag) {
  // A second peer stands for the server that the first reply names, which shows that the switch
  // takes effect on the following query.
  ScriptedPeer next;
  std::string reply = std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n") +
                      "client_version=99.10\nforce_upgrade=1\nCLIENT_URL=http://dl.example/new.exe\n"
                      "client_text=New things\r\nserver_ip=10.0.0.9\nunknown=1\nserver_name=" +
                      next.HostPort() + "\nserver_ip=10.0.0.10\n";
  peer.Start({{reply}});
  EXPECT_EQ(engine.HTTP_QueryInfo("bob@home"), 0);
  EXPECT_EQ(engine.GetClientVerMaj(), SBENGINE_MAJOR);
  EXPECT_EQ(engine.GetClientVerMin(), SBENGINE_MINOR);
  // "99.10" is split at the dot into the whole numbers 99 and 10, so the minor part is ten and not
  // one tenth.
  EXPECT_EQ(engine.GetUpgradeVerMaj(), 99);
  EXPECT_EQ(engine.GetUpgradeVerMin(), 10);
  EXPECT_EQ(engine.GetIsUpgradeAvailable(), 1);
  EXPECT_EQ(engine.GetForceUpgrade(), 1);
  EXPECT_STREQ(engine.GetUpgradeUrl(), "http://dl.example/new.exe");
  EXPECT_STREQ(engine.GetUpgradeText(), "New things\r");  // a text value keeps its carriage return
  EXPECT_STREQ(engine.GetServerIp(), "10.0.0.10");        // the later of two lines wins
  EXPECT_STREQ(engine.GetServerUrl(), next.HostPort().c_str());
  EXPECT_EQ(engine.GetIsFirstTime(), 0);
  EXPECT_EQ(StoredFirstTime(), 0u);

  // All later requests go to the server the reply named; the next query says it is no longer the first.
  next.Start({{"HTTP/1.0 200 OK\r\n\r\nforce_upgrade=0\n"}});
  EXPECT_EQ(engine.HTTP_QueryInfo("bob@home"), 0);
  EXPECT_EQ(engine.GetForceUpgrade(), 0);
  EXPECT_EQ(engine.GetIsUpgradeAvailable(), 1);  // no client_version line: unchanged
  // This reply has no server_ip line, and the address from the earlier reply is not kept: the
  // query puts the server's own host and port in its place.
  EXPECT_STREQ(engine.GetServerIp(), next.HostPort().c_str());
  EXPECT_EQ(peer.Finish().at(0), InfoRequest(peer.HostPort(), "bob%40home", 1));
  EXPECT_EQ(next.Finish().at(0), InfoRequest(next.HostPort(), "bob%40home", 0));
}

// The fixture built its engine before this body stores the 0, yet the request carries
// first_time=0, so the flag has to be read from the registry when the query runs and not in the
// constructor.
TEST_F(sbQueryInfoTest, StoredFlagIsSentAndAnEmptyServerNameEmptiesTheServer) {
  {
    cxRegistry registry;
    ASSERT_TRUE(registry.RegOpenWrite(HKEY_CURRENT_USER, kSettings));
    ASSERT_TRUE(registry.RegPutNum("FirstTimeCaller", 0));
  }
  peer.Start({{"HTTP/1.0 200 OK\r\n\r\nserver_name=\n"}});
  EXPECT_EQ(engine.HTTP_QueryInfo("u"), 0);
  // A key with nothing after the equals sign counts as a value and overwrites the server; it is
  // not skipped as missing.
  EXPECT_STREQ(engine.GetServerUrl(), "");
  EXPECT_EQ(peer.Finish().at(0), InfoRequest(peer.HostPort(), "u", 0));
}

TEST_F(sbQueryInfoTest, UpgradeAvailableComparesMajorTimesHundredPlusMinor) {
  struct Case {
    int major;
    int minor;
    int available;
  };
  // Only a strictly greater number counts as an upgrade, so the engine's own version gives 0. The
  // previous major with minor 99 gives 100 * (major - 1) + 99, one less than 100 * major, and so
  // stays below any version of the current major.
  const Case cases[] = {{SBENGINE_MAJOR, SBENGINE_MINOR, 0},
                        {SBENGINE_MAJOR, SBENGINE_MINOR + 1, 1},
                        {SBENGINE_MAJOR + 1, 0, 1},
                        {SBENGINE_MAJOR - 1, 99, 0},
                        {SBENGINE_MAJOR, SBENGINE_MINOR + 10, 1}};
  for (const Case& c : cases) {
    ScriptedPeer one;
    sbHttpEngine fresh("sbwin9x");
    fresh.SetServerUrl(one.HostPort().c_str());
    one.Start(
        {{"HTTP/1.0 200 OK\r\n\r\nclient_version=" + std::to_string(c.major) + "." + std::to_string(c.minor) + "\n"}});
    EXPECT_EQ(fresh.HTTP_QueryInfo("u"), 0);
    EXPECT_EQ(fresh.GetIsUpgradeAvailable(), c.available) << c.major << "." << c.minor;
  }
}

TEST_F(sbQueryInfoTest, FailuresChangeOnlyWhatTheyShould) {
  {
    // The peer is destroyed at the end of this block, which leaves an address where nothing
    // listens, so the connection fails.
    ScriptedPeer closed;
    engine.SetServerUrl(closed.HostPort().c_str());
  }
  std::string closedHost = engine.GetServerUrl();
  EXPECT_EQ(engine.HTTP_QueryInfo("u"), 2);
  // For a failed connection the message is put where the response header would be, while the error
  // text stays empty. Comparing rfind from position 0 with 0 tests for a prefix, so more text may
  // follow.
  EXPECT_EQ(std::string(engine.GetLastResponseHeader()).rfind("Unable to open a connection to the Skybin server.", 0),
            0u);
  EXPECT_STREQ(engine.GetErrorText(), "");
  EXPECT_STREQ(engine.GetServerIp(), closedHost.c_str());
  // The client's own version and the server address are filled in even though no reply arrived.
  EXPECT_EQ(engine.GetClientVerMaj(), SBENGINE_MAJOR);

  engine.SetServerUrl(peer.HostPort().c_str());
  // In the first reply X-Status overrides the 200 of the status line, and the error text is the
  // part of Warning after the semicolon, without the quotes. The second has no X-Status, so its
  // 503 becomes -1. Both carry a client_version line that must be ignored, which the zero upgrade
  // version below confirms.
  peer.Start({{"HTTP/1.0 200 OK\r\nX-Status: 1006\r\nWarning: \"1006;Bad request\"\r\n\r\nclient_version=99.0\n"},
              {"HTTP/1.0 503 Busy\r\n\r\nclient_version=99.0\n"}});
  EXPECT_EQ(engine.HTTP_QueryInfo("u"), 1006);
  EXPECT_STREQ(engine.GetErrorText(), "Bad request");
  EXPECT_EQ(engine.HTTP_QueryInfo("u"), -1);
  EXPECT_EQ(engine.GetUpgradeVerMaj(), 0);
  EXPECT_EQ(engine.GetIsFirstTime(), 1);
  EXPECT_EQ(StoredFirstTime(), 99u);  // never written
}

TEST_F(sbQueryInfoTest, PlainDownloadIsWholeOrAbsent) {
  struct Case {
    const char* what;
    // Holds the literal reply text, then the number of pattern bytes sent after it, then how the
    // connection ends.
    PeerExchange exchange;
    int result;
  };
  // A web page is refused with 5 even under status 200. Receiving 100 of 5000 announced bytes
  // gives 9, and so does a reset where no length was announced, so a broken connection is not
  // taken for the end of the file. A stall gives 2 while headers are still arriving and 8 once the
  // body has begun.
  const Case cases[] = {
      {"installer",
       {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5000\r\n\r\n", 5000},
       0},
      {"html page", {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>sorry</html>"}, 5},
      {"not found", {"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nmissing"}, 12},
      {"short", {"HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n", 100}, 9},
      {"reset", {"HTTP/1.0 200 OK\r\n\r\n", 3000000, PeerExchange::kReset}, 9},
      {"stalled headers", {"HTTP/1.0 200 OK\r\nContent-Type: appl", 0, PeerExchange::kStall}, 2},
      {"stalled body", {"HTTP/1.0 200 OK\r\n\r\n", 10, PeerExchange::kStall}, 8},
  };
  // The two stalled cases end only when this timeout runs out, so it is shorter than the fixture's
  // 10.
  engine.SetLineTimeout(1);
  // The download never goes through the proxy.
  engine.SetProxyEnabled(1);
  // The scripted peer is not at this address, so a request sent through the proxy would never
  // reach it and the case would fail.
  engine.SetProxyAddress("127.0.0.1", 1);
  for (const Case& c : cases) {
    // Written anew for every case, because the successful one replaces it and the failing ones
    // must find the old content to preserve.
    WriteHostFile(Host("setup.exe"), "old installer");
    ScriptedPeer one;
    one.Start({c.exchange});
    std::string url = "http://" + one.HostPort() + "/download/sbwin9x.exe";
    EXPECT_EQ(engine.HTTP_GET(Dos("setup.exe").c_str(), url.c_str()), c.result) << c.what;
    EXPECT_EQ(one.Finish().at(0), "GET /download/sbwin9x.exe HTTP/1.0\r\n\r\n") << c.what;
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of bytes.
    EXPECT_TRUE(ReadHostFile(Host("setup.exe")) == (c.result == 0 ? PatternBytes(0, 5000) : "old installer")) << c.what;
    // No partial file under the tilde name may remain beside the target, after success or failure.
    EXPECT_FALSE(HostFileExists(Host("~setup.exe"))) << c.what;
  }
}

}  // namespace
