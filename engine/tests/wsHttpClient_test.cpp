// The socket client against a scripted loopback peer: field picking, hosts and URLs, the line reader,
// the request shapes with their result codes, progress hooks and time-outs.
// Each test runs on one thread; the peer serves from its own and is joined before results are read.
#include "wsHttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "ScriptedPeer.h"
#include "skybin_test/TempRoot.h"

namespace {

using engine_test::PeerExchange;
using engine_test::ScriptedPeer;
using skybin_test::ReadHostFile;

TEST(wsBaseClient, GetTokenPicksFieldsWithoutEmptyOnes) {
  struct Case {
    const char* text;
    const char* delimiters;
    int index;
    // Counts the closing NUL: size 4 holds abc, while abcd is refused with an empty result instead
    // of being cut.
    int outSize;
    int result;
    const char* field;
  };
  const Case cases[] = {
      {"a//b", "/", 1, 16, 0, "b"},
      {"a//b", "/", 2, 16, 1, ""},
      {"//a", "/", 0, 16, 0, "a"},
      {"http://host/x?y", "/?", 1, 16, 0, "host"},
      {"http://host/x?y", "/?", 3, 16, 0, "y"},
      {"Location: /p?sst=1", "?&=", 2, 16, 0, "1"},
      {"abc", "", 0, 16, 0, "abc"},
      {"abc", "/", 0, 4, 0, "abc"},
      {"abcd", "/", 0, 4, 1, ""},
      {"", "/", 0, 4, 1, ""},
  };
  for (const Case& c : cases) {
    // Starting from junk shows that a failed call clears the buffer too.
    char out[16] = "junk";
    EXPECT_EQ(wsBaseClient::GetToken(c.text, c.delimiters, c.index, out, c.outSize), c.result) << c.text;
    EXPECT_STREQ(out, c.field) << c.text << " #" << c.index;
  }
}

// At most one LF and then one CR are taken off the end. In "ab\n\r" the last character is the CR,
// so only that goes and the LF stays.
TEST(wsBaseClient, TrimLineEnd) {
  struct Case {
    const char* line;
    const char* trimmed;
  };
  const Case cases[] = {{"ab\r\n", "ab"}, {"ab\n", "ab"}, {"ab\r", "ab"}, {"ab\n\r", "ab\n"}, {"\r\n", ""}, {"", ""}};
  for (const Case& c : cases) {
    char line[16];
    // The trim works in place, so each literal is copied to a writable buffer first.
    std::strcpy(line, c.line);
    wsBaseClient::TrimLineEnd(line);
    EXPECT_STREQ(line, c.trimmed);
  }
}

// The result codes differ in what they leave behind: 1 refuses the name and keeps the previous
// host, while 2 accepts the name but has no address for it.
TEST(wsHttpClient, SetHostCachesAndRefuses) {
  wsHttpClient client;
  EXPECT_EQ(client.SetHost("127.0.0.1"), 0);
  EXPECT_STREQ(client.GetResolvedAddress(), "127.0.0.1");
  EXPECT_EQ(client.GetConnectPort(), 80);
  EXPECT_EQ(client.SetHost("127.0.0.1:8080"), 0);
  EXPECT_EQ(client.GetConnectPort(), 8080);
  EXPECT_STREQ(client.GetHost(), "127.0.0.1:8080");
  EXPECT_EQ(client.SetHost("localhost"), 0);
  EXPECT_STREQ(client.GetResolvedAddress(), "127.0.0.1");
  // A name without a port goes back to 80; the 8080 of the earlier host must not linger.
  EXPECT_EQ(client.GetConnectPort(), 80);

  // A failed lookup keeps the name with an empty address; the same name is looked up again.
  EXPECT_EQ(client.SetHost("no-such-host.invalid"), 2);
  EXPECT_STREQ(client.GetResolvedAddress(), "");
  EXPECT_EQ(client.SetHost("no-such-host.invalid"), 2);
  EXPECT_STREQ(client.GetResolvedAddress(), "");

  // Ports must be plain digits from 1 to 65535, with a single colon before them.
  const char* refused[] = {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:8o", "127.0.0.1:1:2"};
  for (const char* name : refused) {
    EXPECT_EQ(client.SetHost(name), 1) << name;
    // The refused name leaves the last accepted one in place, even though that one did not
    // resolve.
    EXPECT_STREQ(client.GetHost(), "no-such-host.invalid");
  }
  EXPECT_EQ(client.SetHost(std::string(256, 'a').c_str()), 1);
  EXPECT_EQ(client.SetHost(("0000000000000000000000000" + std::string("127.0.0.1")).c_str()), 1);
  EXPECT_EQ(client.SetPort(-1), 1);
  EXPECT_EQ(client.SetPort(81), 0);
  EXPECT_EQ(client.GetPort(), 81);
}

// Lookups through a stand-in for the name lookup: "flaky.test" is unknown until made known (a name server that
// was down, a network not yet up); every lookup of it is counted.
std::atomic<int> g_flakyLookups{0};
std::atomic<bool> g_flakyKnown{false};

// Returns the number of addresses written, so 0 means an unknown name.
int FlakyLookup(const char* name, uint32_t* addresses, int capacity) {
  if (std::strcmp(name, "flaky.test") != 0) return 0;
  // Counted before the answer is decided, so failed lookups show up in the total as well.
  g_flakyLookups.fetch_add(1);
  if (!g_flakyKnown.load() || capacity < 1) return 0;
  addresses[0] = platform::WsInetAddr("127.0.0.1");
  return 1;
}

// The path loses its query, backslashes count as slashes, the scheme may be missing, and a port
// stays with the host. A bare host gives an empty path, not a slash.
TEST(wsHttpClient, ParseUrl) {
  struct Case {
    const char* url;
    int result;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1/a/b?x=1", 0, "127.0.0.1", "/a/b"},
      {"http://127.0.0.1", 0, "127.0.0.1", ""},
      {"127.0.0.1", 0, "127.0.0.1", ""},
      {"127.0.0.1/x", 0, "127.0.0.1", "/x"},
      {"http:\\\\127.0.0.1\\dl\\a.exe", 0, "127.0.0.1", "/dl/a.exe"},
      {"http://127.0.0.1:8080/setup.exe", 0, "127.0.0.1:8080", "/setup.exe"},
      // The host also occurs in the scheme: the path is taken after the host where it stands.
      {"http://t/x", 2, "t", "/x"},
      {"http://", 1, "", ""},
      {"", 1, "", ""},
  };
  for (const Case& c : cases) {
    wsHttpClient client;
    std::string path = "junk";
    // Whether the name t resolves depends on the machine's network, so 0 and 2 must both pass.
    // Comparing the lowest bit alone allows that and still tells them from the refusal code 1.
    EXPECT_EQ(client.ParseURL(c.url, path) & 1, c.result & 1) << c.url;
    // Rows with a numeric address need no name lookup, so their code is checked exactly.
    if (c.result == 0) {
      EXPECT_EQ(client.ParseURL(c.url, path), 0) << c.url;
    }
    EXPECT_STREQ(client.GetHost(), c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
  wsHttpClient client;
  char small[4];
  // The path /abcd needs six bytes with its NUL. A buffer of four gives code 4 and an empty
  // string, never a shortened path.
  EXPECT_EQ(client.ParseURL("http://127.0.0.1/abcd", small, sizeof small), 4);
  EXPECT_STREQ(small, "");
}

// Fixture with one peer and one client over a temporary drive C. Dos gives the name handed to the
// client and Host the same file's name for the checks.
class wsHttpClientPeer : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(HostPath("drive_c"));
  }
  std::string Dos(const char* name) { return std::string("C:\\") + name; }
  std::string Host(const char* name) { return HostPath(std::string("drive_c/") + name); }
  ScriptedPeer peer;
  wsHttpClient client;
};

TEST_F(wsHttpClientPeer, AFailedLookupIsTriedAgainByTheNextConnection) {
  // The hook applies to the whole process, so it has to be taken out again at the end or later
  // tests would look names up through it.
  platform::WsSetHostLookupHook(FlakyLookup);
  const char kReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  // Two replies are enough for four requests, because the first two fail at the lookup and never
  // connect.
  peer.Start({{kReply}, {kReply}});
  std::string host = "flaky.test:" + std::to_string(peer.Port());
  EXPECT_EQ(client.SendRequest(host.c_str(), "GET"), WSHTTP_BAD_URL);
  EXPECT_EQ(g_flakyLookups.load(), 1);
  EXPECT_EQ(client.SendRequest(host.c_str(), "GET"), WSHTTP_BAD_URL);
  EXPECT_EQ(g_flakyLookups.load(), 2);
  g_flakyKnown.store(true);
  EXPECT_EQ(client.SendRequest(host.c_str(), "GET"), WSHTTP_OK);
  EXPECT_EQ(g_flakyLookups.load(), 3);
  // A fresh answer serves the next requests without a lookup.
  EXPECT_EQ(client.SendRequest(host.c_str(), "GET"), WSHTTP_OK);
  EXPECT_EQ(g_flakyLookups.load(), 3);
  platform::WsSetHostLookupHook(nullptr);
  EXPECT_EQ(peer.Finish().size(), 2u);
}

// Lookups of "shared.test" are counted; each answers with 127.0.0.1.
std::atomic<int> g_sharedLookups{0};

int SharedLookup(const char* name, uint32_t* addresses, int capacity) {
  if (std::strcmp(name, "shared.test") != 0 || capacity < 1) return 0;
  g_sharedLookups.fetch_add(1);
  addresses[0] = platform::WsInetAddr("127.0.0.1");
  return 1;
}

// A fresh client (a fresh engine per operation) takes the address another one looked up moments ago instead of
// looking the name up again; another port of the same name is the same lookup.
TEST(wsHttpClient, AFreshClientTakesARecentLookupOfAnother) {
  platform::WsSetHostLookupHook(SharedLookup);
  auto start = std::chrono::steady_clock::now();
  {
    // The first client is destroyed before the second exists, so the address must be kept
    // somewhere that outlives a client.
    wsHttpClient first;
    EXPECT_EQ(first.SetHost("shared.test:8080"), 0);
    EXPECT_STREQ(first.GetResolvedAddress(), "127.0.0.1");
  }
  wsHttpClient second;
  EXPECT_EQ(second.SetHost("shared.test:8081"), 0);
  EXPECT_STREQ(second.GetResolvedAddress(), "127.0.0.1");
  EXPECT_EQ(second.GetConnectPort(), 8081);
  // The answer is kept a few seconds: only a test thread stalled for that long would see a second lookup.
  if (std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
    EXPECT_EQ(g_sharedLookups.load(), 1);
  }
  platform::WsSetHostLookupHook(nullptr);
}

TEST_F(wsHttpClientPeer, GetToFileRequestLinesAndBody) {
  struct Case {
    const char* path;
    const char* requestLine;
  };
  // An empty path is sent as a slash, the query is left out, and a double slash at the start
  // becomes one.
  const Case cases[] = {
      {"", "GET / HTTP/1.0\r\n\r\n"}, {"/a/b?q=1", "GET /a/b HTTP/1.0\r\n\r\n"}, {"//x", "GET /x HTTP/1.0\r\n\r\n"}};
  for (const Case& c : cases) {
    // A peer of its own for each row makes that row's request the first one recorded.
    ScriptedPeer one;
    one.Start({{"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nbody\r\nbytes"}});
    std::string url = "http://" + one.HostPort() + c.path;
    EXPECT_EQ(client.GetToFile(url.c_str(), Dos("got.bin").c_str()), 0) << c.path;
    EXPECT_EQ(one.Finish().at(0), c.requestLine);
    // The stored body keeps its CR LF, since file content must pass through byte for byte.
    EXPECT_EQ(ReadHostFile(Host("got.bin")), "body\r\nbytes");
    // The client is reused for all rows, so a steady count of 2 also shows that each request drops
    // the header lines of the one before.
    EXPECT_EQ(client.GetHeaderLineCount(), 2);
    EXPECT_STREQ(client.GetContentType(), "Content-Type: application/octet-stream");
  }
}

TEST_F(wsHttpClientPeer, GetToFileOfHtmlStoresNothing) {
  // The header name and the type are written in unusual case, and a parameter follows the type; it
  // must still be recognised as HTML.
  peer.Start({{"HTTP/1.0 200 OK\r\ncontent-type: TEXT/HTML; charset=x\r\n\r\n<html></html>"}});
  std::string url = "http://" + peer.HostPort() + "/x.exe";
  EXPECT_EQ(client.GetToFile(url.c_str(), Dos("x.exe").c_str()), WSHTTP_HTML);
  // An error page must not end up on disk under the name of the wanted program, so not even an
  // empty file is created.
  EXPECT_FALSE(skybin_test::HostFileExists(Host("x.exe")));
}

// A space would end the path early in the request line, and a CR LF would let the URL add a header
// line of its own. No peer is started: these URLs are refused without one.
TEST_F(wsHttpClientPeer, GetToFileRefusesPathsNoRequestLineMayCarry) {
  EXPECT_EQ(client.GetToFile("http://127.0.0.1/a b", Dos("x").c_str()), WSHTTP_BAD_URL);
  EXPECT_EQ(client.GetToFile("http://127.0.0.1/a\r\nX: y", Dos("x").c_str()), WSHTTP_BAD_URL);
  EXPECT_EQ(client.GetToFile("http://", Dos("x").c_str()), WSHTTP_BAD_URL);
}

TEST_F(wsHttpClientPeer, ConnectionRefusedGivesOne) {
  std::string url;
  {
    // The peer lives just long enough to yield a port number; once it is gone, nothing listens
    // there.
    ScriptedPeer closed;
    url = "http://" + closed.HostPort() + "/";
  }
  EXPECT_EQ(client.SendRequest(url.c_str(), "POST /x HTTP/1.0\r\n"), WSHTTP_CONNECT);
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(wsHttpClientPeer, SendRequestReadsHeaderAndBodyLines) {
  // The CR LF after the status line and the blank line come split across two sends.
  std::string reply = "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nline one\r\nline two\r\nno end";
  // The status line has 15 characters, so 16 bytes end between its CR and LF. The header line adds
  // up to 25 bytes, so 26 end between the CR and LF of the blank line.
  peer.Start({{reply, 0, PeerExchange::kClose, 16}, {reply, 0, PeerExchange::kClose, 26}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client.SendRequest(peer.HostPort().c_str(), "POST /p HTTP/1.0\r\nContent-length: 0\r\n\r\n"), 0);
    ASSERT_EQ(client.GetHeaderLineCount(), 2);
    EXPECT_STREQ(client.GetHeaderLine(0), "HTTP/1.0 200 OK");
    EXPECT_STREQ(client.GetHeaderLine(1), "X-A: 1");
    EXPECT_EQ(client.GetHeaderLine(2), nullptr);
    ASSERT_EQ(client.GetBodyLineCount(), 3);
    // Body lines keep their line ends while header lines lose them, so a last line without an end
    // can be told apart.
    EXPECT_STREQ(client.GetBodyLine(0), "line one\r\n");
    EXPECT_STREQ(client.GetBodyLine(2), "no end");
    EXPECT_TRUE(client.GetHeadersComplete());
  }
  // The request text is followed by a space, the empty path of a bare host, CR LF and CR LF.
  EXPECT_EQ(peer.Finish().at(0), "POST /p HTTP/1.0\r\nContent-length: 0\r\n\r\n \r\n\r\n");
}

TEST_F(wsHttpClientPeer, HeadersEndedByTheStreamGiveHeadersAndNoBody) {
  // The first reply stops after a complete header line. In the second the lone x is not kept as a
  // line, which leaves the status line alone.
  peer.Start({{"HTTP/1.0 200 OK\r\nX-A: 1\r\n"}, {"HTTP/1.0 200 OK\r\nx"}});
  ASSERT_EQ(client.SendRequest(peer.HostPort().c_str(), "GET"), 0);
  EXPECT_EQ(client.GetHeaderLineCount(), 2);
  EXPECT_EQ(client.GetBodyLineCount(), 0);
  EXPECT_FALSE(client.GetHeadersComplete());
  // A last piece of one byte ends the headers too.
  ASSERT_EQ(client.SendRequest(peer.HostPort().c_str(), "GET"), 0);
  EXPECT_EQ(client.GetHeaderLineCount(), 1);
  EXPECT_EQ(client.GetBodyLineCount(), 0);
  EXPECT_FALSE(client.GetHeadersComplete());
}

TEST_F(wsHttpClientPeer, StalledReplyFailsAfterTheLineTimeOut) {
  // The short time-out keeps the three stalls from holding up the test run.
  client.SetLineTimeout(1);
  peer.Start({{"HTTP/1.0 200 OK\r\nX-A:", 0, PeerExchange::kStall},
              {"HTTP/1.0 200 OK\r\n\r\nhalf a line", 0, PeerExchange::kStall},
              {"HTTP/1.0 200 OK\r\n\r\nhalf a body", 0, PeerExchange::kStall}});
  EXPECT_EQ(client.SendRequest(peer.HostPort().c_str(), "GET"), WSHTTP_STALLED);
  EXPECT_EQ(client.SendRequest(peer.HostPort().c_str(), "GET"), WSHTTP_STALLED);
  // A failure while the body goes to a file is reported as 5 plus the receive code: 8 for this
  // stall, 9 for the reset in the next test.
  EXPECT_EQ(client.SendRequestGetFile(peer.HostPort().c_str(), "GET", Dos("f").c_str()), 5 + 3);
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(wsHttpClientPeer, ResetInTheBodyIsAReceiveError) {
  peer.Start({{"HTTP/1.0 200 OK\r\n\r\n", 200000, PeerExchange::kReset}});
  int result = client.SendRequestGetFile(peer.HostPort().c_str(), "GET", Dos("f").c_str());
  EXPECT_EQ(result, 5 + 4);
}

// Hook for either direction: stores the running total in the caller's unsigned and returns 0,
// which asks the client to stop.
int StopAfterFirst(void* context, unsigned total) {
  *static_cast<unsigned*>(context) = total;
  return 0;
}

TEST_F(wsHttpClientPeer, ReceiveHookStopsAfterTheFirstBlock) {
  unsigned seen = 0;
  client.SetReceiveHook(&seen, StopAfterFirst);
  peer.Start(
      {{"HTTP/1.0 200 OK\r\nContent-Type: application/x\r\n\r\n", 3 * wsBaseClient::kBlockSize, PeerExchange::kClose}});
  std::string url = "http://" + peer.HostPort() + "/f";
  EXPECT_EQ(client.GetToFile(url.c_str(), Dos("f").c_str()), 11);
  std::string got = ReadHostFile(Host("f"));
  // The block that the hook was told about is already counted and stays in the file; stopping does
  // not undo it.
  EXPECT_EQ(got.size(), seen);
  EXPECT_GT(got.size(), 0u);
  // One receive may bring less than a full block, so the size has just an upper limit here.
  EXPECT_LE(got.size(), static_cast<size_t>(wsBaseClient::kBlockSize));
  EXPECT_EQ(got, engine_test::PatternBytes(0, got.size()));
}

// A reply of many body lines keeps each of them, in order (a long listing may come as one line per entry).
TEST_F(wsHttpClientPeer, AReplyOfManyLinesKeepsEveryLineInOrder) {
  const int count = 20000;
  std::string body;
  for (int i = 0; i < count; ++i) body += "line " + std::to_string(i) + "\r\n";
  peer.Start({{"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}});
  EXPECT_EQ(client.SendRequest(peer.HostPort().c_str(), "GET"), WSHTTP_OK);
  // The stated length counts the CR LF of every body line, so the check holds only if no line end
  // is lost from the count.
  EXPECT_TRUE(client.IsReplyWhole());
  ASSERT_EQ(client.GetBodyLineCount(), count);
  for (int i = 0; i < count; ++i) ASSERT_EQ(std::string(client.GetBodyLine(i)), "line " + std::to_string(i) + "\r\n");
  // An index outside the lines gives null at both ends of the range.
  EXPECT_EQ(client.GetBodyLine(count), nullptr);
  EXPECT_EQ(client.GetBodyLine(-1), nullptr);
}

TEST_F(wsHttpClientPeer, UploadWithTrailerWhenNoSizeIsPromised) {
  skybin_test::WriteHostFile(Host("up.bin"), "0123456789");
  peer.Start({{"HTTP/1.0 200 OK\r\n\r\nsecond\r\nblock\r\n\r\nbody\r\n"}});
  // The stated 16 bytes are the 10 of the file and the 6 of the trailer. Without a promised file
  // size the trailer follows whatever was read from the file.
  EXPECT_EQ(client.SendRequestWithFile(peer.HostPort().c_str(), "HEAD\r\nContent-length: 16\r\n\r\n",
                                       Dos("up.bin").c_str(), "TRAIL!"),
            0);
  // Unlike SendRequest, this call adds nothing after the caller's header text; extra bytes would
  // shift the body against its stated length.
  EXPECT_EQ(peer.Finish().at(0), "HEAD\r\nContent-length: 16\r\n\r\n0123456789TRAIL!");
  // The second block joins the header lines; the body follows it.
  EXPECT_EQ(client.GetHeaderLineCount(), 3);
  EXPECT_STREQ(client.GetHeaderLine(2), "block");
  ASSERT_EQ(client.GetBodyLineCount(), 1);
  EXPECT_STREQ(client.GetBodyLine(0), "body\r\n");
}

TEST_F(wsHttpClientPeer, AReplyIsWholeOnlyWithItsHeaderBlockAndItsStatedLength) {
  struct Case {
    const char* reply;
    bool whole;
  };
  // The text body with its CR LF is 6 bytes, so a stated 7 is too many and 5 too few. Two lengths
  // that disagree or one that is not a number spoil the reply, but a missing length does not.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nbody\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\nany length\r\n", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nbody\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nbody\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n", false},
      // After an interim answer the second block is the reply's header block.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Le", false},
  };
  skybin_test::WriteHostFile(Host("up.bin"), "x");
  for (const Case& c : cases) {
    ScriptedPeer one;
    one.Start({{c.reply}});
    // The call returns 0 even for the incomplete replies, so a caller that needs the full answer
    // has to ask IsReplyWhole as well.
    EXPECT_EQ(client.SendRequestWithFile(one.HostPort().c_str(), "HEAD\r\nContent-length: 1\r\n\r\n",
                                         Dos("up.bin").c_str(), ""),
              0)
        << c.reply;
    EXPECT_EQ(client.IsReplyWhole(), c.whole) << c.reply;
    one.Finish();
  }
}

TEST_F(wsHttpClientPeer, UploadStoppedByTheSendHookDropsTheConnectionWithoutTrailer) {
  const size_t block = wsBaseClient::kBlockSize;
  // Two blocks and a bit more leave data unsent when the hook stops the upload after the first.
  std::string data = engine_test::PatternBytes(0, 2 * block + 100);
  skybin_test::WriteHostFile(Host("up.bin"), data);
  unsigned seen = 0;
  client.SetSendHook(&seen, StopAfterFirst);
  peer.Start({{"HTTP/1.0 200 OK\r\n\r\n"}});
  // The promised length covers the file and the 6 bytes of the trailer.
  std::string head = "HEAD\r\nContent-length: " + std::to_string(data.size() + 6) + "\r\n\r\n";
  EXPECT_EQ(client.SendRequestWithFile(peer.HostPort().c_str(), head.c_str(), Dos("up.bin").c_str(), "TRAIL!",
                                       static_cast<int64_t>(data.size())),
            WSHTTP_FILE_PART);
  EXPECT_EQ(seen, block);
  const std::string& request = peer.Finish().at(0);
  // The abort discards what the peer had not read yet: it has a part of the first block, never more.
  ASSERT_LE(request.size(), head.size() + block);
  EXPECT_GE(request.size(), head.size());
  // Whatever arrived must be an exact beginning of header and file, which also rules out a trailer
  // sent in place of the missing data.
  EXPECT_TRUE(request == (head + data).substr(0, request.size()));
}

TEST_F(wsHttpClientPeer, UploadOfAMissingFileWithAPromisedSizeSendsNoTrailer) {
  peer.Start({{"HTTP/1.0 200 OK\r\n\r\n"}});
  // The last argument promises 3 file bytes, which with the trailer make the stated 9. As the file
  // cannot supply them, a trailer sent now would be taken for file content.
  EXPECT_EQ(client.SendRequestWithFile(peer.HostPort().c_str(), "HEAD\r\nContent-length: 9\r\n\r\n",
                                       Dos("missing").c_str(), "TRAIL!", 3),
            WSHTTP_FILE_PART);
  EXPECT_EQ(peer.Finish().at(0), "HEAD\r\nContent-length: 9\r\n\r\n");
}

}  // namespace
