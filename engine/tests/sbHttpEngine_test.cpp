// The service protocol against a scripted loopback peer: request texts byte for byte, login replies, the reply
// check, listing extraction, whole-or-absent downloads and listings, uploads, progress and the request bound.
// Each test runs on one thread; the peer serves from its own and is joined before results are read.
#include "sbEngine/sbHttpEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "ServerFixture.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngineText.h"
#include "skybin_test/TempRoot.h"

namespace {

using engine_test::PatternBytes;
using engine_test::PeerExchange;
using engine_test::ScriptedPeer;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

// A whole empty reply, as the service sends it: its length stated.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";

// A reply of status 200 with body and its Content-Length.
std::string WithLength(const std::string& body) {
  // The length counts body bytes only: WithLength("abc") states Content-Length: 3 and has "abc"
  // right after the blank line. Tests cut or extend such a reply to make the stated length and the
  // real body disagree.
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The most progress records a transfer that took elapsed may give: its first, one per spacing after it, and
// the last with the whole size.
size_t MostProgressRecords(std::chrono::steady_clock::duration elapsed) {
  // Integer division drops the unfinished spacing: a transfer of 250 ms may give 2 + 250 / 100 = 4
  // records, one of 40 ms only 2. The elapsed time must enclose the whole call, or the limit comes
  // out too small.
  return 2 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100);
}

// Records every notification the engine hands out.
struct Progress {
  // Copies in the order they came. Its size is also the counter stopAfter is compared with, so
  // clearing the vector starts the count again for a second transfer.
  std::vector<_sb_notification_> seen;
  // Negative means never stop. With 2, the first record is answered with 1 and the second with 0.
  int stopAfter = -1;  // return 0 once this many were seen
  // A static function with a context pointer, since a member function cannot serve as the plain
  // callback: context is the Progress object that was given to SetCallback, and it must outlive
  // the transfers.
  static int Callback(void* context, _sb_notification_* n) {
    Progress* self = static_cast<Progress*>(context);
    // Stored before the decision below, so the record that stops the transfer is counted too:
    // stopAfter = 2 leaves exactly two entries when the engine honours the stop.
    self->seen.push_back(*n);
    return self->stopAfter >= 0 && static_cast<int>(self->seen.size()) >= self->stopAfter ? 0 : 1;
  }
};

// Fixture with one unstarted peer and one engine pointed at it; gtest builds a new object for each
// test, so tokens, error text and settings do not leak between tests. The members are public
// because lambdas in the case tables reach them through a plain sbHttpEngineTest reference, which
// protected access would refuse inside a derived test class.
class sbHttpEngineTest : public skybin_test::TempRootTest {
 public:
  // The base set-up goes first because the lines after it already use HostPath. The peer's host
  // text is taken before any Start, so a test may still choose its script afterwards.
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(HostPath("drive_c/sbcache"));
    engine.SetServerUrl(peer.HostPort().c_str());
    engine.SetLineTimeout(10);
    // Each test scripts one reply per request; retries are tested on their own (RetriesAndDeadlines).
    engine.SetRetries(false);
  }
  // The exact bytes of a form request to the peer, the bytes after the body included.
  std::string Form(const std::string& path, const std::string& body, const std::string& requestPath = "") {
    // requestPath replaces path when given, which the proxy test uses for an absolute URL.
    // Content-length covers body alone; the seven bytes that follow it (CR LF, space, CR LF, CR
    // LF) are sent but not counted. The Host value is read from the engine at call time, so call
    // this only after SetServerUrl got the address the request went to.
    return "POST " + (requestPath.empty() ? path : requestPath) + " HTTP/1.0\r\nHost: " + engine.GetServerUrl() +
           "\r\nContent-length: " + std::to_string(body.size()) +
           "\r\nUser-Agent: sbwin9x/0.00\r\nAccept: *.*\r\nContent-type: application/x-www-form-urlencoded\r\n\r\n" +
           body + "\r\n \r\n\r\n";
  }
  // Sets fixed tokens without a login, so no exchange of the script is used up; they show up in
  // the expected texts as sst=S1&sid=D1.
  void OpenSession() {
    engine.SetSST("S1");
    engine.SetSID("D1");
  }
  // The path as the engine takes it. Host below names the same file for direct checks on disk, so
  // both must keep pointing at the same folder: Dos("f") is C:\sbcache\f and Host("f") is
  // drive_c/sbcache/f under the test root.
  std::string Dos(const std::string& name) { return "C:\\sbcache\\" + name; }
  std::string Host(const std::string& name) { return HostPath("drive_c/sbcache/" + name); }
  // The peer is never started and goes out of scope on return, after its host text was built. What
  // remains is a well-formed address with a port that was real a moment ago, where a connection is
  // expected to be refused.
  std::string ClosedHost() {
    ScriptedPeer closed;
    return closed.HostPort();
  }

  // Declared before the engine, so it is destroyed after it: members go in reverse order, and the
  // engine is gone before its peer is.
  ScriptedPeer peer;
  // The name given here is the one the request texts carry in User-Agent, as sbwin9x/0.00.
  sbHttpEngine engine{"sbwin9x"};
};

// Runs one operation per row against its own peer and compares the complete recorded request, so a
// changed header, order or trailing byte fails the row.
TEST_F(sbHttpEngineTest, FormRequestTexts) {
  struct Case {
    const char* what;
    // The fixture is passed along with the engine for the rows that need a local path from Dos; a
    // captureless lambda could not reach it otherwise.
    std::function<int(sbHttpEngine&, sbHttpEngineTest&)> call;
    const char* path;
    std::string body;
  };
  // The rows fix the encoding of values: a space becomes %20, '&' %26, '=' %3D, '+' %2B, '%' %25
  // and the two UTF-8 bytes of ü %C3%BC, while '/' stays. They also fix how rename splits its
  // arguments: "/docs/old.txt" gives the folder docs and the item docs/old.txt, a top-level item
  // is sent as its own folder, and only the last part of the new name travels, so "x/y.txt" sends
  // y.txt.
  const Case cases[] = {
      {"login", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Login("bob smith", "p&ss=1+%/ü"); },
       "/cgi-bin/client/login.cgi", "user=bob%20smith&pass=p%26ss%3D1%2B%25/%C3%BC"},
      {"logout", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Logout(); }, "/cgi-bin/client/logout.cgi",
       "sst=S1&sid=D1"},
      {"explore",
       [](sbHttpEngine& e, sbHttpEngineTest& t) {
         return e.HTTP_Explore("/docs/a b/", t.Dos("root.docs.txt").c_str());
       },
       "/cgi-bin/client/explorer_user_data.cgi", "sst=S1&sid=D1&folder_current=/docs/a%20b/&single=1"},
      {"download",
       [](sbHttpEngine& e, sbHttpEngineTest& t) {
         // The '&' in the remote name has to arrive as %26; sent plain it would end sFileCurrent
         // at /docs/Plan and begin another field.
         return e.HTTP_GetFile(t.Dos("root.docs.Plan.doc").c_str(), "/docs/Plan&Co.doc", 0);
       },
       "/cgi-bin/client/file_load.cgi",
       "sst=S1&sid=D1&sFileCurrent=/docs/Plan%26Co.doc&mime=download&source=client.name.version"},
      {"mkdir", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_MkDir("/new=folder"); },
       "/cgi-bin/client/folder_create.cgi", "sst=S1&sid=D1&sFolderCurrent=&sFolderNew=/new%3Dfolder"},
      {"delete", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Delete("/a+b.txt"); },
       "/cgi-bin/client/selected_delete.cgi", "sst=S1&sid=D1&sFolderCurrent=&sItemCurrent=/a%2Bb.txt"},
      {"rename", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Rename("/docs/old.txt", "/docs/new.txt"); },
       "/cgi-bin/client/selected_rename.cgi",
       "sst=S1&sid=D1&sFolderCurrent=docs&sItemCurrent=docs/old.txt&sItemNew=new.txt"},
      {"rename top level", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Rename("/top.txt", "x/y.txt"); },
       "/cgi-bin/client/selected_rename.cgi",
       "sst=S1&sid=D1&sFolderCurrent=top.txt&sItemCurrent=top.txt&sItemNew=y.txt"},
      {"move", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Move("/a/f.txt", "/b/"); },
       "/cgi-bin/client/buffer_paste.cgi",
       "sst=S1&sid=D1&type=move&sFile=/a/f.txt+&sFolderCurrent=&sItemCurrent=/a/f.txt&sFolderNew=/b/"},
  };
  for (const Case& c : cases) {
    ScriptedPeer one;
    // A new port for each row. Form reads the same setting for its Host line, so the expected text
    // follows along.
    engine.SetServerUrl(one.HostPort().c_str());
    // Repeated per row because the logout row clears the tokens, and the rows after it would
    // otherwise send an empty session.
    OpenSession();
    // Login needs a redirect that carries both tokens to return 0; the plain empty 200 that
    // satisfies the other operations would make it return 3.
    one.Start({{std::string(c.what) == "login" ? "HTTP/1.0 302 Found\r\nLocation: /?sst=A&sid=B\r\n\r\n" : kOk}});
    // With a session open, login returns 0 without sending, and no request would be recorded. The
    // tokens set just above are therefore emptied for this row.
    if (std::string(c.what) == "login") {
      engine.SetSST("");
      engine.SetSID("");
    }
    EXPECT_EQ(c.call(engine, *this), 0) << c.what;
    // Finish joins the peer's thread, so the bytes are complete when read. The reference points
    // into the peer and is valid only while this row's peer lives.
    const std::vector<std::string>& requests = one.Finish();
    // Fatal on purpose: the next line indexes the vector.
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0], Form(c.path, c.body)) << c.what;
  }
}

TEST_F(sbHttpEngineTest, ProxyModeSendsAbsolutePathsAndTheServerAsHost) {
  // This host is never contacted: the connection goes to the proxy address, which is the peer's
  // port. The name appears only inside the request, both in the absolute URL and in the Host line.
  engine.SetServerUrl("files.example:8080");
  engine.SetProxyEnabled(1);
  engine.SetProxyAddress("127.0.0.1", static_cast<unsigned>(peer.Port()));
  OpenSession();
  peer.Start({{kOk}});
  EXPECT_EQ(engine.HTTP_MkDir("/x"), 0);
  // The first argument of Form is unused here because the absolute request path is given. at(0)
  // throws when nothing was recorded, which fails the test instead of reading past the vector.
  EXPECT_EQ(peer.Finish().at(0), Form("", "sst=S1&sid=D1&sFolderCurrent=&sFolderNew=/x",
                                      "http://files.example:8080/cgi-bin/client/folder_create.cgi"));
}

TEST_F(sbHttpEngineTest, RequestsAreBoundedNeverCut) {
  OpenSession();
  // The request with an empty folder name. Its body has 42 bytes, so its Content-length takes two
  // digits, and a long name will need more.
  std::string fixed = Form("/cgi-bin/client/folder_create.cgi", "sst=S1&sid=D1&sFolderCurrent=&sFolderNew=/");
  // The 2 subtracted leaves room for a four-digit Content-length instead of the two digits counted
  // in fixed. The name consists of 'a', which needs no encoding, so one character is one byte of
  // the request.
  std::string name(sbProtocol::kMaxFormRequestBytes - fixed.size() - 2, 'a');
  // Content-length grows by one digit when the body passes 9999 bytes: fit the name to the exact bound.
  while (Form("/cgi-bin/client/folder_create.cgi", "sst=S1&sid=D1&sFolderCurrent=&sFolderNew=/" + name).size() >
         sbProtocol::kMaxFormRequestBytes) {
    // Taken only when the length needs a fifth digit, which puts the request one byte over the
    // bound.
    name.pop_back();
  }
  std::string fits = Form("/cgi-bin/client/folder_create.cgi", "sst=S1&sid=D1&sFolderCurrent=&sFolderNew=/" + name);
  // Proves the name really meets the bound: dropping a character can also shorten the length
  // number, which would leave the request below it and make the next checks meaningless.
  ASSERT_EQ(fits.size(), sbProtocol::kMaxFormRequestBytes);
  peer.Start({{kOk}});
  EXPECT_EQ(engine.HTTP_MkDir(("/" + name).c_str()), 0);
  // One byte more, or a name whose encoding passes the bound, is refused without a connection.
  EXPECT_EQ(engine.HTTP_MkDir(("/" + name + "a").c_str()), -1);
  // Each '&' grows to three bytes, so 6000 of them become 18000: the bound must be applied to the
  // encoded text, not to the name as given.
  EXPECT_EQ(engine.HTTP_Delete(("/" + std::string(6000, '&')).c_str()), -1);
  EXPECT_EQ(engine.HTTP_Login("u", std::string(20000, 'p').c_str()), 0);  // a session is open: nothing is sent
  // An empty SST alone is enough for login to go ahead, although the SID is still set; the same
  // oversized password is now refused with -1 where the line above gave 0.
  engine.SetSST("");
  EXPECT_EQ(engine.HTTP_Login("u", std::string(20000, 'p').c_str()), -1);
  const std::vector<std::string>& requests = peer.Finish();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], fits);
}

// Result 0 takes a 302 whose Location has both sst and sid and whose body is empty. The header and
// parameter names match in any case. A body after the redirect changes the result to 3 but leaves
// the tokens set, while an error parameter or a lone token leaves both empty. A Warning supplies
// the error text, otherwise it is "Login Failed".
TEST_F(sbHttpEngineTest, LoginReplies) {
  struct Case {
    const char* reply;
    int result;
    // Empty strings stand for tokens that must not be set, so a failed login is also checked for
    // leftovers.
    const char* sst;
    const char* sid;
    const char* errorText;
  };
  const Case cases[] = {
      {"HTTP/1.0 302 Found\r\nLocation: /cgi-bin/client/start.cgi?sst=AB12&sid=CD34\r\n\r\n", 0, "AB12", "CD34", ""},
      {"HTTP/1.0 302 Found\r\nlocation: http://h/x?SST=a&SID=b&other=1\r\n\r\n", 0, "a", "b", ""},
      {"HTTP/1.0 302 Found\r\nLocation: /x?sst=a&sid=b\r\n\r\nmoved\r\n", 3, "a", "b", ""},
      {"HTTP/1.0 302 Found\r\nLocation: /x?sst=a&error=bad&sid=b\r\n\r\n", 3, "", "", "Login Failed"},
      // "error" ends the search: a later Location line brings no tokens back.
      {"HTTP/1.0 302 Found\r\nLocation: /x?error=bad\r\nLocation: /y?sst=a&sid=b\r\n\r\n", 3, "", "", "Login Failed"},
      {"HTTP/1.0 302 Found\r\nLocation: /index.html\r\n\r\n", 3, "", "", "Login Failed"},
      {"HTTP/1.0 302 Found\r\nLocation: /x?sst=a\r\n\r\n", 3, "", "", "Login Failed"},
      {"HTTP/1.0 200 OK\r\n\r\n<html>login</html>\r\n", 3, "", "", "Login Failed"},
      {"HTTP/1.0 200 OK\r\nX-Status: 1004\r\nWarning: \"1004;Bad name\"\r\n\r\n", 3, "", "", "Bad name"},
      {"HTTP/1.0 500 Oops\r\n\r\n", 3, "", "", "Login Failed"},
  };
  for (const Case& c : cases) {
    ScriptedPeer one;
    // A new engine per row: tokens of a successful row would make the next login skip its request,
    // and an error text stays until something replaces it.
    sbHttpEngine fresh("sbwin9x");
    fresh.SetServerUrl(one.HostPort().c_str());
    one.Start({{c.reply}});
    EXPECT_EQ(fresh.HTTP_Login("bob", "pw"), c.result) << c.reply;
    EXPECT_STREQ(fresh.GetSST(), c.sst) << c.reply;
    EXPECT_STREQ(fresh.GetSID(), c.sid) << c.reply;
    EXPECT_STREQ(fresh.GetErrorText(), c.errorText) << c.reply;
    // Name and password are kept whatever the login's result, so they are checked for the failing
    // rows too.
    EXPECT_STREQ(fresh.GetUsername(), "bob");
    EXPECT_STREQ(fresh.GetPassword(), "pw");
  }
}

TEST_F(sbHttpEngineTest, LoginKeepsAnEarlierErrorTextAndSkipsWhenTheSessionIsOpen) {
  // Three replies for four logins: the last call must find the session open and send nothing.
  peer.Start({{"HTTP/1.0 200 OK\r\nX-Status: 1\r\nWarning: \"1;Account locked\"\r\n\r\n"},
              {"HTTP/1.0 302 Found\r\nLocation: /x?error=1\r\n\r\n"},
              {"HTTP/1.0 302 Found\r\nLocation: /x?sst=A&sid=B\r\n\r\nbody\r\n"}});
  EXPECT_EQ(engine.HTTP_Login("bob", "pw"), 3);
  EXPECT_STREQ(engine.GetErrorText(), "Account locked");
  EXPECT_EQ(engine.HTTP_Login("bob", "pw"), 3);
  // The second reply has no Warning, so its failure would only bring the default "Login Failed";
  // that must not replace the more telling text already there.
  EXPECT_STREQ(engine.GetErrorText(), "Account locked");
  // A 302 with a body gives 3 but keeps the tokens; the next login then returns at once.
  EXPECT_EQ(engine.HTTP_Login("bob", "pw"), 3);
  EXPECT_STREQ(engine.GetSST(), "A");
  // Returns 0 although the previous call returned 3: it is the stored tokens that count, not the
  // last result. The skipped call does not store its arguments either, so the user name is still
  // bob.
  EXPECT_EQ(engine.HTTP_Login("other", "x"), 0);
  EXPECT_STREQ(engine.GetUsername(), "bob");
  EXPECT_EQ(peer.Finish().size(), 3u);
}

// One closed port for all calls: login reports it as 2, the other operations as -1.
TEST_F(sbHttpEngineTest, ConnectionFailures) {
  engine.SetServerUrl(ClosedHost().c_str());
  EXPECT_EQ(engine.HTTP_Login("bob", "pw"), 2);
  EXPECT_STREQ(engine.GetErrorText(), "Unable to open connection to Skybin");
  // With no reply to show, the header text holds this fixed message instead.
  EXPECT_STREQ(engine.GetLastResponseHeader(), "Connect() failed");
  OpenSession();
  EXPECT_EQ(engine.HTTP_MkDir("/x"), -1);
  EXPECT_EQ(engine.HTTP_GetFile(Dos("f").c_str(), "/f", 0), -1);
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), -1);
  // The request cannot be sent, yet the tokens must go: a logout ends the session locally even
  // when the service is not reached.
  EXPECT_EQ(engine.HTTP_Logout(), -1);
  EXPECT_STREQ(engine.GetSST(), "");
  EXPECT_STREQ(engine.GetSID(), "");
  // The port is still closed, so 0 shows that a logout without a session does not try to connect.
  EXPECT_EQ(engine.HTTP_Logout(), 0);
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), -1);  // no session
  EXPECT_FALSE(HostFileExists(Host("f")));
}

// Status 200 and 302 pass, 201 and 304 come back as their own number, 404, 500 and an unreadable
// status line as -1. X-Status counts only together with a Warning: alone it gives 0, with one it
// gives its number, or -1 when it is not a number or too long. The text is the part after the
// first ';' up to the next, so "1005;Quota exceeded;extra" gives Quota exceeded; a Warning without
// a usable part is kept whole.
TEST_F(sbHttpEngineTest, ReplyCheck) {
  struct Case {
    const char* reply;
    int result;
    const char* errorText;  // after the check; "earlier" when it keeps its value
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 0, "earlier"},
      {"HTTP/1.0 302 Found\r\n\r\n", 0, "earlier"},
      {"HTTP/1.0 200 OK\r\nX-Status: 1002\r\nWarning: \"1002;Not found\"\r\n\r\n", 1002, "Not found"},
      {"HTTP/1.0 302 Found\r\nx-status:  1005 \r\nWARNING: \"1005;Quota exceeded;extra\"\r\n\r\n", 1005,
       "Quota exceeded"},
      {"HTTP/1.0 200 OK\r\nX-Status: 1002\r\n\r\n", 0, "earlier"},
      {"HTTP/1.0 200 OK\r\nWarning:  plain words \r\n\r\n", 0, "plain words"},
      {"HTTP/1.0 200 OK\r\nX-Status: 7\r\nWarning: \"x;;y\"\r\n\r\n", 7, "x;;y"},
      {"HTTP/1.0 200 OK\r\nX-Status: seven\r\nWarning: \"7;Odd\"\r\n\r\n", -1, "Odd"},
      {"HTTP/1.0 200 OK\r\nX-Status: 00000000000000000000000000000001\r\nWarning: w\r\n\r\n", -1, "w"},
      {"HTTP/1.0 201 Created\r\n\r\n", 201, "earlier"},
      {"HTTP/1.0 304 Not Modified\r\n\r\n", 304, "earlier"},
      {"HTTP/1.0 404 Not Found\r\n\r\n", -1, "earlier"},
      {"HTTP/1.0 500 Internal\r\n\r\n", -1, "earlier"},
      {"garbage\r\n\r\n", -1, "earlier"},
      {"", SB_ERR_INCOMPLETE, SB_TEXT_REPLY_INCOMPLETE},
  };
  for (const Case& c : cases) {
    // Two exchanges on one fresh engine per row. No session is opened, as the delete sends its
    // request without tokens as well.
    ScriptedPeer one;
    sbHttpEngine fresh("sbwin9x");
    fresh.SetServerUrl(one.HostPort().c_str());
    // An earlier Warning sets the text the check must keep when no Warning comes.
    one.Start({{"HTTP/1.0 200 OK\r\nWarning: earlier\r\n\r\n"}, {c.reply}});
    // Uses up the first reply, whose Warning makes "earlier" the current error text; status 200
    // without X-Status still counts as success.
    EXPECT_EQ(fresh.HTTP_Delete("/x"), 0);
    EXPECT_EQ(fresh.HTTP_Delete("/x"), c.result) << c.reply;
    EXPECT_STREQ(fresh.GetErrorText(), c.errorText) << c.reply;
  }
}

// The file gets the text between the first <SCRIPT> and its </SCRIPT> without its last character,
// which is why the bodies end in '.' or a line feed there. Tags match in upper case only, and
// without such a pair the whole body is written.
TEST_F(sbHttpEngineTest, ListingExtractionAndUnescape) {
  struct Case {
    const char* body;
    const char* written;
  };
  // In a script, backslash-n becomes CR LF, a backslash before another character is dropped (two
  // give one), and '|' vanishes: a\\b|c\,d\x\. loses its final '.' and is written as a\bc,dx\,
  // with the last lone backslash kept. Outside a script a line feed is written as CR LF, so a body
  // line that already ended in CR LF ends in CR CR LF.
  const Case cases[] = {
      {"<html><SCRIPT>12,200\\nA,0,5,2000-01-02\n</SCRIPT></html>", "12,200\r\nA,0,5,2000-01-02"},
      {"<SCRIPT>first\\n.</SCRIPT><SCRIPT>second.</SCRIPT>", "first\r\n"},
      {"12,200\r\nno script\r\n", "12,200\r\r\nno script\r\r\n"},
      {"<SCRIPT></SCRIPT>", ""},
      {"</SCRIPT>x<SCRIPT>", "</SCRIPT>x<SCRIPT>"},
      {"<script>lower case is no script.</script>", "<script>lower case is no script.</script>"},
      {"<SCRIPT>a\\\\b|c\\,d\\x\\.</SCRIPT>", "a\\bc,dx\\"},
  };
  for (const Case& c : cases) {
    ScriptedPeer one;
    engine.SetServerUrl(one.HostPort().c_str());
    OpenSession();
    one.Start({{WithLength(c.body)}});
    // The fixture does not create site(1), so the first row passes only if the call makes the
    // missing folder itself.
    ASSERT_EQ(engine.HTTP_Explore("/docs/", Dos("site(1)\\root.docs.txt").c_str()), 0) << c.body;
    EXPECT_EQ(ReadHostFile(Host("site(1)/root.docs.txt")), c.written) << c.body;
    // The name with '~' in front is the working file beside the target; after success it must be
    // gone.
    EXPECT_FALSE(HostFileExists(Host("site(1)/~root.docs.txt")));
  }
}

TEST_F(sbHttpEngineTest, ARefusedListingWritesNothing) {
  // Content that no reply contains, so a listing written by mistake cannot look like the old one.
  WriteHostFile(Host("root.txt"), "earlier listing");
  OpenSession();
  peer.Start({{"HTTP/1.0 200 OK\r\nX-Status: 1001\r\nWarning: \"1001;No session\"\r\n\r\n<SCRIPT>login page.</SCRIPT>"},
              {"HTTP/1.0 404 Not Found\r\n\r\n<SCRIPT>0,0.</SCRIPT>"},
              {"HTTP/1.0 200 OK\r\n\r\n<SCRIPT>0,0\\nhalf", 0, PeerExchange::kReset}});
  // A status of 200 does not help: X-Status with a Warning refuses the listing, and the script in
  // that body must not reach the file.
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), 1001);
  EXPECT_STREQ(engine.GetErrorText(), "No session");
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), -1);
  // The reset may come while the request's last bytes go out (-1) or while the reply is read.
  EXPECT_LT(engine.HTTP_Explore("/", Dos("root.txt").c_str()), 0);
  EXPECT_EQ(ReadHostFile(Host("root.txt")), "earlier listing");
}

// A reply that a clean close cuts short must never count as done: every request kind at every cut point fails
// with SB_ERR_INCOMPLETE (the login with 2) and leaves an earlier listing or copy as it was.
TEST_F(sbHttpEngineTest, RepliesCutShortByACleanCloseFail) {
  // The script's last character is a real line feed after the escaped one, so the complete listing
  // satisfies both the stated length and the script's end.
  const std::string listing = "<HTML><SCRIPT>12,200\\nseen.txt,0,5,2000-01-02 03:04:05\\n\n</SCRIPT></HTML>\n";
  const std::string done = "<HTML>Done</HTML>\n";
  struct Kind {
    const char* what;
    std::function<int(sbHttpEngine&, sbHttpEngineTest&)> call;
    std::string reply;  // the whole reply
    // What each cut of this kind must return; login reports a broken exchange by its own code.
    int cutResult;
  };
  const Kind kinds[] = {
      {"explore", [](sbHttpEngine& e, sbHttpEngineTest& t) { return e.HTTP_Explore("/", t.Dos("root.txt").c_str()); },
       WithLength(listing), SB_ERR_INCOMPLETE},
      {"download",
       [](sbHttpEngine& e, sbHttpEngineTest& t) { return e.HTTP_GetFile(t.Dos("root.f").c_str(), "/f", 0); },
       WithLength("new content of the file"), SB_ERR_INCOMPLETE},
      {"upload", [](sbHttpEngine& e, sbHttpEngineTest& t) { return e.HTTP_PutFile(t.Dos("up").c_str(), "/up", 0); },
       WithLength(done), SB_ERR_INCOMPLETE},
      {"mkdir", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_MkDir("/d"); }, WithLength(done),
       SB_ERR_INCOMPLETE},
      {"delete", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Delete("/d"); }, WithLength(done),
       SB_ERR_INCOMPLETE},
      {"rename", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Rename("/a", "/b"); }, WithLength(done),
       SB_ERR_INCOMPLETE},
      {"move", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Move("/a", "/b/"); }, WithLength(done),
       SB_ERR_INCOMPLETE},
      {"login", [](sbHttpEngine& e, sbHttpEngineTest&) { return e.HTTP_Login("bob", "pw"); },
       "HTTP/1.0 302 Found\r\nLocation: /x?sst=AB12&sid=CD34\r\nContent-Length: 5\r\n\r\n", 2},
  };
  // The upload needs a readable local file, otherwise it would fail before it ever meets the cut
  // reply.
  WriteHostFile(Host("up"), "upload");
  for (const Kind& kind : kinds) {
    const std::string& whole = kind.reply;
    // Index of the first body byte: the position of the blank line's four characters plus 4.
    size_t headEnd = whole.find("\r\n\r\n") + 4;
    // Every reply in the table states a length, so the search cannot miss.
    size_t lengthAt = whole.find("Content-Length");
    // Zero only for the login, whose reply announces 5 bytes and sends none.
    size_t bodySize = whole.size() - headEnd;
    // Three cuts in the head. lengthAt + 10 keeps "Content-Le", a header name broken in the
    // middle; headEnd - 2 keeps every header line with its line end and loses only the blank line,
    // which alone shows that the head is complete.
    std::vector<std::pair<std::string, std::string>> cuts = {
        {"after the status line", whole.substr(0, whole.find("\r\n") + 2)},
        {"inside the headers", whole.substr(0, lengthAt + 10)},
        {"before the blank line", whole.substr(0, headEnd - 2)},
    };
    if (bodySize > 0) {
      // For "<HTML>Done</HTML>\n", 18 bytes, this keeps 9 of them and the next cut 17.
      cuts.push_back({"inside the body", whole.substr(0, headEnd + bodySize / 2)});
      cuts.push_back({"one byte short", whole.substr(0, whole.size() - 1)});
    } else {
      cuts.push_back({"body missing", whole});  // Content-Length 5, nothing follows
    }
    if (std::string(kind.what) == "explore") {
      // Without a stated length only the script's end shows the listing whole.
      std::string bare = "HTTP/1.0 200 OK\r\n\r\n" + listing;
      cuts.push_back({"inside the script", bare.substr(0, bare.find("seen.txt"))});
      // "</SCRIPT>" has 9 characters, so adding 8 leaves just the closing '>' off, the smallest
      // cut that still breaks the listing.
      cuts.push_back({"just before the script end", bare.substr(0, bare.find("</SCRIPT>") + 8)});
    }
    for (const auto& [where, bytes] : cuts) {
      // Both files are written again before every cut, so damage done by one cut is reported there
      // and not hidden or repeated by the next.
      WriteHostFile(Host("root.txt"), "earlier listing");
      WriteHostFile(Host("root.f"), "the cached copy");
      ScriptedPeer one;
      sbHttpEngine fresh("sbwin9x");
      fresh.SetServerUrl(one.HostPort().c_str());
      // Only one exchange is scripted, and idempotent requests would otherwise be tried again and
      // find no reply.
      fresh.SetRetries(false);
      // A login with tokens set would return 0 without sending, so it runs on an engine without a
      // session.
      if (std::string(kind.what) != "login") {
        fresh.SetSST("S1");
        fresh.SetSID("D1");
      }
      one.Start({{bytes}});
      EXPECT_EQ(kind.call(fresh, *this), kind.cutResult) << kind.what << ", cut " << where;
      EXPECT_STRNE(fresh.GetErrorText(), "") << kind.what << ", cut " << where;
      EXPECT_EQ(ReadHostFile(Host("root.txt")), "earlier listing") << kind.what << ", cut " << where;
      EXPECT_EQ(ReadHostFile(Host("root.f")), "the cached copy") << kind.what << ", cut " << where;
      // Some login cuts still contain the complete Location line with both tokens. They must not
      // be taken over from a reply whose end is missing.
      if (std::string(kind.what) == "login") {
        EXPECT_STREQ(fresh.GetSST(), "") << where;
      }
      EXPECT_EQ(one.Finish().size(), 1u);
    }
  }
}

// A listing cut short must never stand for the folder: the item it lost would look free, and a copy made
// "without overwriting" would then replace it on the service.
TEST_F(sbHttpEngineTest, ACutListingNeverHidesAnItem) {
  const std::string body = "<SCRIPT>12,200\\nseen.txt,0,5,2000-01-02\\nhidden.txt,0,9,2000-01-02\\n.</SCRIPT>";
  // No Content-Length, so the script's end is the one sign that the listing is complete.
  const std::string whole = "HTTP/1.0 200 OK\r\n\r\n" + body;
  OpenSession();
  WriteHostFile(Host("root.txt"), "12,200\r\nseen.txt,0,5,2000-01-02\r\nhidden.txt,0,9,2000-01-02\r\n");
  // The first reply stops right at a row boundary: all it contains is well formed, and only the
  // item behind the cut is lost. The second holds everything and serves the second call, as the
  // fixture has retries off.
  peer.Start({{whole.substr(0, whole.find("hidden.txt"))}, {whole}});
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), SB_ERR_INCOMPLETE);
  EXPECT_NE(ReadHostFile(Host("root.txt")).find("hidden.txt"), std::string::npos);
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), 0);
  EXPECT_EQ(ReadHostFile(Host("root.txt")), "12,200\r\nseen.txt,0,5,2000-01-02\r\nhidden.txt,0,9,2000-01-02\r\n");
}

TEST_F(sbHttpEngineTest, DownloadIsWholeWithProgress) {
  // 32 MB, large enough for more than one progress record, which the checks below need.
  const uint64_t size = 32u << 20;
  Progress progress;
  engine.SetCallback(&progress, Progress::Callback);
  OpenSession();
  peer.Start({{"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", size}});
  // The expected size of 1000 is deliberately wrong; file and progress totals must follow the
  // stated length.
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.big.bin").c_str(), "/big.bin", 1000), 0);
  std::string got = ReadHostFile(Host("root.big.bin"));
  ASSERT_EQ(got.size(), size);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 32 MB.
  EXPECT_TRUE(got == PatternBytes(0, size));
  EXPECT_FALSE(HostFileExists(Host("~root.big.bin")));
  ASSERT_GT(progress.seen.size(), 1u);
  uint32_t last = 0;
  for (const _sb_notification_& n : progress.seen) {
    // The unary plus makes a temporary value, so the macro, which takes its arguments by
    // reference, does not bind to the record's member itself.
    EXPECT_EQ(+n.m_nKind, SB_NOTIFY_PROGRESS);
    // Starting from 0 and strictly rising: no record may come before the first byte or repeat a
    // count.
    EXPECT_GT(+n.m_dwBytesDone, last);
    EXPECT_GE(+n.m_dwBytesTotal, +n.m_dwBytesDone);
    last = n.m_dwBytesDone;
  }
  const _sb_notification_& end = progress.seen.back();
  EXPECT_EQ(+end.m_dwBytesDone, size);
  EXPECT_EQ(+end.m_dwBytesTotal, size);
  EXPECT_EQ(std::string(end.m_szText), "Transferred " + std::to_string(size) + " bytes");
  EXPECT_STREQ(end.m_szLocalFile, Dos("root.big.bin").c_str());
  EXPECT_STREQ(end.m_szRemoteFile, "/big.bin");
  EXPECT_GE(+end.m_dwCurrentTime, +end.m_dwStartTime);
  // The body went to the file, so nothing of it is kept as response text.
  EXPECT_STREQ(engine.GetLastResponseBody(), "");
}

TEST_F(sbHttpEngineTest, DownloadThatIsNotWholeLeavesTheTargetAlone) {
  struct Case {
    const char* what;
    PeerExchange exchange;
    int result;
  };
  // A length that disagrees in either direction fails: 50 bytes are too few for 100 and too many
  // for 10. A refusal or an error status keeps its own result even though its page arrived, and
  // that page must not land in the target.
  const Case cases[] = {
      {"reset in the body",
       {"HTTP/1.0 200 OK\r\nContent-Length: 4000000\r\n\r\n", 2000000, PeerExchange::kReset},
       SB_ERR_INCOMPLETE},
      {"short body", {"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n", 50}, SB_ERR_INCOMPLETE},
      {"long body", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 50}, SB_ERR_INCOMPLETE},
      {"headers cut", {"HTTP/1.0 200 OK\r\nContent-Le"}, SB_ERR_INCOMPLETE},
      {"refusal page",
       {"HTTP/1.0 200 OK\r\nX-Status: 1002\r\nWarning: \"1002;Not found\"\r\n\r\n<html>Not found</html>"},
       1002},
      {"error status", {"HTTP/1.0 404 Not Found\r\n\r\n<html>missing</html>"}, -1},
      {"stalled body", {"HTTP/1.0 200 OK\r\n\r\n", 1000, PeerExchange::kStall}, SB_ERR_INCOMPLETE},
  };
  for (const Case& c : cases) {
    // A short wait where the peer stalls; elsewhere one that a busy machine cannot outlast.
    engine.SetLineTimeout(c.exchange.ending == PeerExchange::kStall ? 1 : 10);
    // Every failure runs twice: without a target, where none may appear, and with one, which must
    // keep its bytes.
    for (bool existing : {false, true}) {
      if (existing) WriteHostFile(Host("root.f.bin"), "the cached copy");
      ScriptedPeer one;
      engine.SetServerUrl(one.HostPort().c_str());
      OpenSession();
      one.Start({c.exchange});
      EXPECT_EQ(engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", 0), c.result) << c.what;
      one.Finish();
      if (existing) {
        EXPECT_EQ(ReadHostFile(Host("root.f.bin")), "the cached copy") << c.what;
      } else {
        EXPECT_FALSE(HostFileExists(Host("root.f.bin"))) << c.what;
      }
      EXPECT_FALSE(HostFileExists(Host("~root.f.bin"))) << c.what;
      // Clears the target for the next row, whose first pass expects it to be absent; when there
      // is none, the ignored result does no harm.
      std::remove(Host("root.f.bin").c_str());
    }
  }
}

TEST_F(sbHttpEngineTest, CallbackStopsADownloadAndAnUpload) {
  Progress progress;
  // The second record stops each transfer: late enough that the transfer is under way, early
  // enough that a file of 1 MB is not done.
  progress.stopAfter = 2;
  engine.SetCallback(&progress, Progress::Callback);
  OpenSession();
  std::string data = PatternBytes(0, 1u << 20);
  WriteHostFile(Host("up.bin"), data);
  peer.Start({{"HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n", 1u << 20}, {kOk}});
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", 0), -1);
  EXPECT_FALSE(HostFileExists(Host("root.f.bin")));
  EXPECT_FALSE(HostFileExists(Host("~root.f.bin")));
  // Exactly two: after the callback returned 0 it may not be called again for this transfer.
  EXPECT_EQ(progress.seen.size(), 2u);
  // Empties the counter as well; otherwise the upload would be stopped at its very first record.
  progress.seen.clear();
  EXPECT_EQ(engine.HTTP_PutFile(Dos("up.bin").c_str(), "/up.bin", 0), -1);
  EXPECT_EQ(progress.seen.size(), 2u);
  const std::vector<std::string>& requests = peer.Finish();
  ASSERT_EQ(requests.size(), 2u);
  // The stopped upload never sent its trailer: the service sees a form shorter than it announced (how much of the
  // file went before the stop depends on how fast the bytes left).
  EXPECT_EQ(requests[1].find("-----AaB03x2112ad-------"), std::string::npos);
  size_t headEnd = requests[1].find("\r\n\r\n");
  size_t lengthAt = requests[1].find("Content-length: ");
  ASSERT_NE(headEnd, std::string::npos);
  ASSERT_NE(lengthAt, std::string::npos);
  // The left side is what followed the blank line, whose 4 bytes are taken off. The right side is
  // the announced number, which starts 16 characters on, after "Content-length: ".
  EXPECT_LT(requests[1].size() - headEnd - 4, std::stoull(requests[1].substr(lengthAt + 16)));
}

// A body that comes in odd-sized pieces, some across the receive's block boundaries, lands byte for byte; its
// progress is paced and ends with the whole size.
TEST_F(sbHttpEngineTest, ADownloadInOddPiecesArrivesWholeWithPacedProgress) {
  // 3 blocks of 262144 bytes and 12345 more, 798777 in all, so the end does not fall on a block
  // boundary.
  const uint64_t size = 3u * 256u * 1024u + 12345u;
  const uint64_t generated = 100003;
  PeerExchange pieces;
  pieces.reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  pieces.generatedBytes = generated;
  // Continues the pattern where the generated bytes stop: 100003 + 698774 = 798777, so both parts
  // together equal PatternBytes(0, size) and a lost or doubled piece shows. In chunks of 4099 the
  // rest takes 171 pieces.
  pieces.drip = PatternBytes(generated, static_cast<size_t>(size - generated));
  pieces.dripChunk = 4099;
  pieces.dripEveryMs = 1;
  Progress progress;
  engine.SetCallback(&progress, Progress::Callback);
  OpenSession();
  peer.Start({pieces});
  // Taken directly around the call, as the permitted number of records grows with this time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.odd.bin").c_str(), "/odd.bin", 0), 0);
  auto took = std::chrono::steady_clock::now() - start;
  std::string got = ReadHostFile(Host("root.odd.bin"));
  ASSERT_EQ(got.size(), size);
  EXPECT_TRUE(got == PatternBytes(0, size));
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_LE(progress.seen.size(), MostProgressRecords(took));
  uint32_t last = 0;
  for (const _sb_notification_& n : progress.seen) {
    EXPECT_GT(+n.m_dwBytesDone, last);
    last = n.m_dwBytesDone;
  }
  EXPECT_EQ(last, size);
}

// The last record of a transfer is the callback's last chance to stop it: a stop there fails the transfer as
// a stop at any other record does (a small file gives only that record; an upload stopped there once went on
// with its trailer and succeeded).
TEST_F(sbHttpEngineTest, ACallbackThatStopsAtTheLastRecordStopsTheTransfer) {
  Progress progress;
  progress.stopAfter = 1;
  engine.SetCallback(&progress, Progress::Callback);
  OpenSession();
  // Small enough to give a single record, which is then both the first and the last.
  std::string data = PatternBytes(0, 4000);
  WriteHostFile(Host("up.bin"), data);
  // The first reply is for the upload, the second for the download; the stopped upload still uses
  // up its connection.
  peer.Start({{kOk}, {WithLength(data)}});
  EXPECT_EQ(engine.HTTP_PutFile(Dos("up.bin").c_str(), "/up.bin", 0), -1);
  // A stop by the callback is counted as a local failure, not as one of the connection or the
  // service.
  EXPECT_EQ(engine.GetLastFailure(), SB_FAIL_LOCAL);
  ASSERT_EQ(progress.seen.size(), 1u);
  // All bytes of the file had been counted when the callback refused, and the upload must fail
  // nevertheless.
  EXPECT_EQ(+progress.seen[0].m_dwBytesDone, data.size());
  progress.seen.clear();
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", 0), -1);
  EXPECT_EQ(engine.GetLastFailure(), SB_FAIL_LOCAL);
  EXPECT_EQ(progress.seen.size(), 1u);
  EXPECT_FALSE(HostFileExists(Host("root.f.bin")));
  const std::vector<std::string>& requests = peer.Finish();
  ASSERT_EQ(requests.size(), 2u);
  // The stopped upload never sent its trailer.
  EXPECT_EQ(requests[0].find("-----AaB03x2112ad-------"), std::string::npos);
}

TEST_F(sbHttpEngineTest, UploadMultipartText) {
  struct Case {
    const char* remote;
    const char* folder;  // as sent: a form value
    const char* fileName;
  };
  // Folder and file name are encoded by different rules. The folder is a form value: '%', '&' and
  // '=' become %25, %26 and %3D. In the file name only the quote, '%', CR and LF are escaped,
  // since they would end the quoted string or the header line, and a space stays. A name without
  // '/' sends an empty folder.
  const Case cases[] = {
      {"/docs/a b.txt", "/docs/", "a b.txt"},
      {"plain.txt", "", "plain.txt"},
      {"/x/q\"uote%\r\n.txt", "/x/", "q%22uote%25%0D%0A.txt"},
      {"/a%41/b&c=d/f.txt", "/a%2541/b%26c%3Dd/", "f.txt"},
  };
  // 12 bytes with a line break inside, which must pass through unchanged; the expected length
  // below uses this 12.
  WriteHostFile(Host("up.txt"), "hello\r\nworld");
  for (const Case& c : cases) {
    ScriptedPeer one;
    engine.SetServerUrl(one.HostPort().c_str());
    OpenSession();
    one.Start({{kOk}});
    // The size argument 3 is wrong on purpose: the announced length has to come from the file.
    EXPECT_EQ(engine.HTTP_PutFile(Dos("up.txt").c_str(), c.remote, 3), 0) << c.remote;
    // Each separator line is two dashes and this text, and the closing one has two more dashes
    // behind it, so the trailer takes 2 + 2 + 22 + 2 = 28 bytes.
    const std::string b = "-----AaB03x2112ad-----";
    std::string preamble = "--" + b + "\r\nContent-Disposition: form-data; name=\"sst\"\r\n\r\nS1\r\n" + "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"sid\"\r\n\r\nD1\r\n" + "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"sFolderCurrent\"\r\n\r\n" + c.folder + "\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"file_to_upload_01\"; filename=\"" +
                           c.fileName + "\"\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
    std::string trailer = "\r\n--" + b + "--";
    // The upload's head is not that of the form requests: no space after "Host:", other headers in
    // another order, and a Content-length that counts preamble, file and trailer.
    std::string expected = "POST /cgi-bin/client/file_save.cgi HTTP/1.0\r\nHost:" + one.HostPort() +
                           "\r\nAccept: */*\r\nUser-Agent: sbwin9x/0.00\r\nConnection: Keep-Alive\r\n"
                           "Content-type: multipart/form-data, boundary=" +
                           b + "\r\nContent-length: " + std::to_string(preamble.size() + 12 + trailer.size()) +
                           "\r\n\r\n" + preamble + "hello\r\nworld" + trailer;
    EXPECT_EQ(one.Finish().at(0), expected) << c.remote;
  }
}

TEST_F(sbHttpEngineTest, UploadOfALargeFileWithProgress) {
  const size_t size = 24u << 20;
  // The pattern starts at byte 7 here, so the file differs from the bytes a peer would generate
  // from 0.
  std::string data = PatternBytes(7, size);
  WriteHostFile(Host("big.bin"), data);
  Progress progress;
  engine.SetCallback(&progress, Progress::Callback);
  OpenSession();
  // The refusal comes after the complete request: the file goes over whole, and the result is
  // still the service's 1005.
  peer.Start({{"HTTP/1.0 200 OK\r\nX-Status: 1005\r\nWarning: \"1005;Quota exceeded\"\r\n\r\n"}});
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.HTTP_PutFile(Dos("big.bin").c_str(), "/big.bin", 1), 1005);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_STREQ(engine.GetErrorText(), "Quota exceeded");
  const std::string& request = peer.Finish().at(0);
  size_t start = request.find("application/x-www-form-urlencoded\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  // Skips the 37 characters searched for, 33 of the type and 4 of the line ends, to the first byte
  // of the file. The head names a multipart type, so the first match is the one in the file part.
  start += 37;
  // Nothing but the 28-byte trailer may follow the file.
  ASSERT_EQ(request.size(), start + size + 28);
  EXPECT_TRUE(request.compare(start, size, data) == 0);
  EXPECT_EQ(request.substr(start + size), "\r\n-------AaB03x2112ad-------");
  // Paced: the first block, then at most one record per spacing, and the whole size last.
  ASSERT_GE(progress.seen.size(), 2u);
  EXPECT_LE(progress.seen.size(), MostProgressRecords(took));
  EXPECT_EQ(+progress.seen.front().m_dwBytesDone, 256u * 1024u);
  EXPECT_EQ(+progress.seen.back().m_dwBytesDone, size);
  EXPECT_EQ(+progress.seen.front().m_dwBytesTotal, size);  // the file's own size, not the argument
  EXPECT_STREQ(progress.seen.back().m_szRemoteFile, "/big.bin");
}

// The peer reads nothing and then aborts: the upload fails (by its send time-out when the kernel's buffers
// stop taking bytes first, else by the reset).
TEST_F(sbHttpEngineTest, AnUploadToAPeerThatStopsReadingFails) {
  WriteHostFile(Host("big.bin"), PatternBytes(0, 16u << 20));
  // Shorter than the 3 seconds the peer stays idle, so the time-out can strike before the abort.
  // Either way the result is -1.
  engine.SetLineTimeout(1);
  OpenSession();
  peer.Start({{"", 0, PeerExchange::kIgnore}});
  EXPECT_EQ(engine.HTTP_PutFile(Dos("big.bin").c_str(), "/big.bin", 0), -1);
}

TEST_F(sbHttpEngineTest, UploadOfAMissingFileSendsNothing) {
  OpenSession();
  // No exchanges: the missing file has to be noticed before a connection is opened.
  peer.Start({});
  EXPECT_EQ(engine.HTTP_PutFile(Dos("missing.bin").c_str(), "/m.bin", 0), -1);
  EXPECT_EQ(peer.Finish().size(), 0u);
}

TEST_F(sbHttpEngineTest, NotificationPathsAreCutAtACharacterBoundary) {
  Progress progress;
  engine.SetCallback(&progress, Progress::Callback);
  OpenSession();
  std::string remote = "/";
  // With the leading slash the path has 401 bytes, more than a notification's text field takes.
  for (int i = 0; i < 200; ++i) remote += "\xC3\xBC";  // 400 bytes of two-byte characters
  peer.Start({{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 10}});
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.u.bin").c_str(), remote.c_str(), 0), 0);
  ASSERT_FALSE(progress.seen.empty());
  std::string shown = progress.seen.back().m_szRemoteFile;
  // 259 bytes are the slash and 129 whole characters of two bytes. The next checks make sure that
  // what is shown is valid UTF-8 and the unchanged start of the path.
  EXPECT_EQ(shown.size(), 259u);
  EXPECT_TRUE(platform::IsValidUtf8(shown.data(), shown.size()));
  EXPECT_EQ(remote.compare(0, shown.size(), shown), 0);
}

TEST_F(sbHttpEngineTest, ReplacingATargetNeverLeavesItMissing) {
  // A reader looking at the target while it is replaced over and over must always find a file.
  WriteHostFile(Host("root.w.bin"), "first");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    const std::string path = Host("root.w.bin");
    // The time limit and the count limit end the loop even if done is never set, so join cannot
    // hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (long i = 0; i < 50000000 && !done.load() && std::chrono::steady_clock::now() < deadline; ++i) {
      // The overload with an error code does not throw; an exception leaving the thread function
      // would end the process.
      std::error_code error;
      if (!std::filesystem::exists(path, error)) missing.fetch_add(1);
    }
  });
  bool allReplaced = true;
  for (int i = 0; i < 400; ++i) {
    // Failures are only noted here: an ASSERT would return while the watcher is still joinable,
    // and destroying such a thread terminates the program.
    if (!sbEngineText::WriteFileWhole(Dos("root.w.bin"), "content " + std::to_string(i))) allReplaced = false;
  }
  done.store(true);
  watcher.join();
  EXPECT_TRUE(allReplaced);
  EXPECT_EQ(missing.load(), 0);
  // The last of the 400 rounds writes i = 399.
  EXPECT_EQ(ReadHostFile(Host("root.w.bin")), "content 399");
  EXPECT_FALSE(HostFileExists(Host("~root.w.bin")));
}

TEST_F(sbHttpEngineTest, ADownloadOntoATargetHeldOpenWithoutDeleteSharingFails) {
  WriteHostFile(Host("root.h.bin"), "the cached copy");
  // Shares reading only. Windows refuses to replace or delete a file while a handle without delete
  // sharing is open, so the download can arrive whole and still not take its name.
  HANDLE held =
      CreateFileA(Dos("root.h.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  OpenSession();
  peer.Start(
      {{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 10}, {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 10}});
  // The bytes are received and one scripted reply is used up, but the call must fail and remove
  // its working file, as the target cannot be replaced.
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.h.bin").c_str(), "/h.bin", 10), -1);
  EXPECT_EQ(ReadHostFile(Host("root.h.bin")), "the cached copy");
  EXPECT_FALSE(HostFileExists(Host("~root.h.bin")));
  CloseHandle(held);
  // With delete sharing, the holder keeps the old bytes and the name gets the new ones.
  held = CreateFileA(Dos("root.h.bin").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.h.bin").c_str(), "/h.bin", 10), 0);
  EXPECT_EQ(ReadHostFile(Host("root.h.bin")), PatternBytes(0, 10));
  char old[32] = {};
  DWORD got = 0;
  // The open handle belongs to the old file, not to the name, so it reads the 15 old bytes
  // although the path already leads to the new content.
  EXPECT_TRUE(ReadFile(held, old, sizeof old, &got, nullptr));
  EXPECT_EQ(std::string(old, got), "the cached copy");
  CloseHandle(held);
  peer.Finish();
}

// A service that stalls, drips, breaks off or is busy: every row ends with its result code and failure kind within
// three times its deadline; idempotent requests are tried again, item operations never.
TEST_F(sbHttpEngineTest, RetriesAndDeadlines) {
  const std::string listing = "<SCRIPT>12,200\\nseen.txt,0,5,2000-01-02\\n.</SCRIPT>";
  // Also the size the downloads name as expected, so a reply without a stated length can be
  // measured against it.
  const std::string content = PatternBytes(0, 60000);
  const std::string lengthHead = "HTTP/1.0 200 OK\r\nContent-Length: 60000\r\n\r\n";
  const std::string done = "<HTML>Done</HTML>\n";
  const std::string tokens = "HTTP/1.0 302 Found\r\nLocation: /x?sst=A&sid=B\r\n\r\n";
  const std::string busy = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  enum Op { kExplore, kDownload, kUpload, kLogin, kMkDir, kDelete };
  auto run = [this](Op op, sbHttpEngine& e) {
    switch (op) {
      case kExplore:
        return e.HTTP_Explore("/", Dos("root.txt").c_str());
      case kDownload:
        return e.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", 60000);
      case kUpload:
        return e.HTTP_PutFile(Dos("up.bin").c_str(), "/up.bin", 0);
      case kLogin:
        return e.HTTP_Login("bob", "pw");
      case kMkDir:
        return e.HTTP_MkDir("/d");
      case kDelete:
        return e.HTTP_Delete("/d");
    }
    // Reached only by a value outside the enum; no row expects 99, so it would show as a failure.
    return 99;
  };
  // Builds a reply sent purely in pieces: chunk bytes, then a pause of everyMs. One byte every 300
  // ms is steady activity, so a wait limited per read would not end it, while the deadline must.
  auto dripped = [](const std::string& bytes, size_t chunk, int everyMs) {
    PeerExchange exchange;
    exchange.drip = bytes;
    exchange.dripChunk = chunk;
    exchange.dripEveryMs = everyMs;
    return exchange;
  };
  // Puts a head in front that goes out at once, so that just the body is slow. 60000 bytes in
  // pieces of 4000 every 200 ms take 15 pieces and about 3 seconds, longer than the deadline of 2,
  // at some 20000 bytes a second.
  auto after = [](std::string head, PeerExchange exchange) {
    exchange.reply = std::move(head);
    return exchange;
  };
  struct Case {
    const char* what;
    Op op;
    std::vector<PeerExchange> exchanges;  // none: the service's port is closed
    int result;
    int otherResult;  // a reset may also meet the request's last bytes going out
    int failure;
    // Counts the tries: 2 where a retry must follow, 1 where it must not, 0 for the closed port.
    size_t accepted;     // connections that reached the peer
    std::string target;  // what the local file holds afterwards ("-": absent)
  };
  // One row a line or two, as a table reads.
  // clang-format off
  const Case cases[] = {
      {"stalled listing, no byte at all", kExplore, {{"", 0, PeerExchange::kStall}}, SB_ERR_INCOMPLETE,
       SB_ERR_INCOMPLETE, SB_FAIL_TIMEOUT, 1, "-"},
      {"listing dripping a byte every 300 ms", kExplore, {dripped(WithLength(listing), 1, 300)}, SB_ERR_INCOMPLETE,
       SB_ERR_INCOMPLETE, SB_FAIL_TIMEOUT, 1, "-"},
      {"download head dripping", kDownload, {dripped(lengthHead, 1, 300)}, SB_ERR_INCOMPLETE, SB_ERR_INCOMPLETE,
       SB_FAIL_TIMEOUT, 1, "-"},
      {"download body dripping a byte every 200 ms", kDownload, {after(lengthHead, dripped(content, 1, 200))},
       SB_ERR_INCOMPLETE, SB_ERR_INCOMPLETE, SB_FAIL_TIMEOUT, 1, "-"},
      {"download body stalled", kDownload, {{lengthHead + content.substr(0, 100), 0, PeerExchange::kStall}},
       SB_ERR_INCOMPLETE, SB_ERR_INCOMPLETE, SB_FAIL_TIMEOUT, 1, "-"},
      {"slow but steady download outlasting the deadline", kDownload,
       {after(lengthHead, dripped(content, 4000, 200))}, 0, 0, SB_FAIL_NONE, 1, content},
      {"upload to a peer that stops reading", kUpload, {{"", 0, PeerExchange::kIgnore}}, -1, -1, SB_FAIL_TIMEOUT, 1,
       "-"},
      {"login reply dripping", kLogin, {dripped(tokens, 1, 300)}, 2, 2, SB_FAIL_TIMEOUT, 1, "-"},
      {"delete reply dripping", kDelete, {dripped(WithLength(done), 1, 300)}, SB_ERR_INCOMPLETE, SB_ERR_INCOMPLETE,
       SB_FAIL_TIMEOUT, 1, "-"},
      {"download cut by a clean close, then whole", kDownload,
       {{lengthHead + content.substr(0, 30000)}, {lengthHead + content}}, 0, 0, SB_FAIL_NONE, 2, content},
      {"download without Content-Length, short of the listed size (not tried again)", kDownload,
       {{"HTTP/1.0 200 OK\r\n\r\n" + content.substr(0, 30000)}, {lengthHead + content}}, SB_ERR_INCOMPLETE,
       SB_ERR_INCOMPLETE, SB_FAIL_INCOMPLETE, 1, "-"},
      {"refused connection", kExplore, {}, -1, -1, SB_FAIL_UNREACHABLE, 0, "-"},
      {"login answered 503, then logged in", kLogin, {{busy}, {tokens}}, 0, 0, SB_FAIL_NONE, 2, "-"},
      {"download answered 503, then whole", kDownload, {{busy}, {lengthHead + content}}, 0, 0, SB_FAIL_NONE, 2,
       content},
      {"refused login (not tried again)", kLogin,
       {{"HTTP/1.0 200 OK\r\nX-Status: 1\r\nWarning: \"1;Wrong password\"\r\n\r\n"}, {tokens}}, 3, 3,
       SB_FAIL_REFUSED, 1, "-"},
      {"listing reset, then whole", kExplore,
       {{"HTTP/1.0 200 OK\r\n\r\n<SCRIPT>12,200\\nse", 0, PeerExchange::kReset}, {WithLength(listing)}}, 0, 0,
       SB_FAIL_NONE, 2, "12,200\r\nseen.txt,0,5,2000-01-02\r\n"},
      {"download reset, then whole", kDownload,
       {{lengthHead, 30000, PeerExchange::kReset}, {lengthHead + content}}, 0, 0, SB_FAIL_NONE, 2, content},
      {"delete reset (not tried again)", kDelete, {{"HTTP/1.0 200 OK\r\n", 0, PeerExchange::kReset}, {kOk}},
       SB_ERR_INCOMPLETE, -1, SB_FAIL_INCOMPLETE, 1, "-"},
      {"mkdir reset (not tried again)", kMkDir, {{"HTTP/1.0 200 OK\r\n", 0, PeerExchange::kReset}, {kOk}},
       SB_ERR_INCOMPLETE, -1, SB_FAIL_INCOMPLETE, 1, "-"},
  };
  // clang-format on
  const int deadline = 2;
  // 16 MB, so that the upload is still sending when the peer does not read.
  WriteHostFile(Host("up.bin"), PatternBytes(0, 16u << 20));
  for (const Case& c : cases) {
    std::remove(Host("root.txt").c_str());
    std::remove(Host("root.f.bin").c_str());
    ScriptedPeer one;
    sbHttpEngine fresh("sbwin9x");
    // The temporary host string lives until the end of the full expression, long enough for the
    // call to read it.
    fresh.SetServerUrl(c.exchanges.empty() ? ClosedHost().c_str() : one.HostPort().c_str());
    // Only the deadline and the rate may end these requests: the line time-out lies far beyond them.
    fresh.SetLineTimeout(60);
    fresh.SetRequestDeadline(deadline);
    // File bodies are bounded by this rate instead of the deadline: 4000 bytes every 200 ms stay
    // far above 1024 a second, one byte every 200 ms is 5 a second and must end the download.
    fresh.SetMinTransferRate(1024, deadline);
    Progress progress;
    fresh.SetCallback(&progress, Progress::Callback);
    if (c.op != kLogin) {
      fresh.SetSST("S1");
      fresh.SetSID("D1");
    }
    one.Start(c.exchanges);
    auto start = std::chrono::steady_clock::now();
    int result = run(c.op, fresh);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result == c.result || result == c.otherResult) << c.what << ": " << result;
    EXPECT_EQ(fresh.GetLastFailure(), c.failure) << c.what;
    // Retries count towards this limit, 6 seconds here, so trying again may not multiply the
    // waiting without end.
    EXPECT_LT(took, std::chrono::seconds(3 * deadline)) << c.what;
    EXPECT_EQ(one.Finish().size(), c.accepted) << c.what;
    if (c.failure == SB_FAIL_TIMEOUT) {
      EXPECT_STREQ(fresh.GetErrorText(), SB_TEXT_REPLY_TIMED_OUT) << c.what;
    } else if (c.failure == SB_FAIL_UNREACHABLE) {
      EXPECT_STREQ(fresh.GetErrorText(), SB_TEXT_NO_CONNECTION) << c.what;
    }
    // Operations without a local file are checked against root.txt, which was removed above and
    // must still be absent.
    const std::string local = c.op == kDownload ? "root.f.bin" : "root.txt";
    if (c.target == "-") {
      EXPECT_FALSE(HostFileExists(Host(local))) << c.what;
    } else {
      EXPECT_TRUE(ReadHostFile(Host(local)) == c.target) << c.what;
    }
    EXPECT_FALSE(HostFileExists(Host("~" + local))) << c.what;
    if (c.op == kDownload && c.result == 0) {
      // Each try reports its file from 0: the count never passes the file's length and ends at it.
      for (const _sb_notification_& n : progress.seen) EXPECT_LE(+n.m_dwBytesDone, content.size()) << c.what;
      // Records of two tries lie in one list and the count starts over, so it is not checked for
      // rising, only for its limit and its end.
      EXPECT_TRUE(!progress.seen.empty() && progress.seen.back().m_dwBytesDone == content.size()) << c.what;
    }
  }
}

// Interrupt from another thread ends a dripping download and a back-off between tries at once, without a try
// more and without a file.
TEST_F(sbHttpEngineTest, InterruptEndsADrippingDownloadAndTheRetries) {
  sbHttpEngine fresh("sbwin9x");
  fresh.SetServerUrl(peer.HostPort().c_str());
  fresh.SetLineTimeout(60);
  fresh.SetRequestDeadline(60);
  fresh.SetMinTransferRate(0, 30);  // off: only the interrupt may end it
  fresh.SetSST("S1");
  fresh.SetSID("D1");
  PeerExchange drip;
  drip.reply = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n";
  drip.drip = PatternBytes(0, 1000);
  drip.dripEveryMs = 300;
  // Two exchanges but one accepted connection at the end: the second is there to be taken if the
  // interrupted download were wrongly tried again.
  peer.Start({drip, drip});
  for (bool closedPort : {false, true}) {
    // In the second round no connection succeeds, so the call is waiting between its tries when
    // the interrupt comes.
    if (closedPort) fresh.SetServerUrl(ClosedHost().c_str());
    // Written by the other thread and read only after join, which orders the two accesses; it
    // needs no lock.
    std::chrono::steady_clock::time_point interrupted;
    std::thread interrupter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(closedPort ? 600 : 1500));
      interrupted = std::chrono::steady_clock::now();
      fresh.Interrupt();
    });
    int result = fresh.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", 1000);
    auto ended = std::chrono::steady_clock::now();
    interrupter.join();
    EXPECT_LT(ended - interrupted, std::chrono::seconds(2)) << closedPort;
    EXPECT_LT(result, 0) << closedPort;
    // Tells the interrupt from the other endings: without it the second round would report the
    // refused connection.
    EXPECT_EQ(fresh.GetLastFailure(), SB_FAIL_LOCAL) << closedPort;
    EXPECT_FALSE(HostFileExists(Host("root.f.bin"))) << closedPort;
    EXPECT_FALSE(HostFileExists(Host("~root.f.bin"))) << closedPort;
    // Ends the interrupted state so that the next round starts as an ordinary request.
    fresh.ClearInterrupt();
  }
  EXPECT_EQ(peer.Finish().size(), 1u);
}

// The service's stated length is the file's: an expected size that differs (an older listing) neither cuts nor
// pads it.
TEST_F(sbHttpEngineTest, ADownloadTakesTheStatedLengthNotTheExpectedSize) {
  struct Case {
    size_t stated;
    unsigned long expected;
  };
  // One stated length above the expected size, one below it and one of zero. The rows share a
  // target and shrink from 300000 to 10 to 0 bytes, so content left over from the row before would
  // be noticed.
  const Case cases[] = {{300000, 1000}, {10, 1000}, {0, 5000}};
  for (const Case& c : cases) {
    ScriptedPeer one;
    engine.SetServerUrl(one.HostPort().c_str());
    OpenSession();
    one.Start({{"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.stated) + "\r\n\r\n", c.stated}});
    EXPECT_EQ(engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", c.expected), 0) << c.stated;
    EXPECT_EQ(engine.GetLastFailure(), SB_FAIL_NONE) << c.stated;
    EXPECT_TRUE(ReadHostFile(Host("root.f.bin")) == PatternBytes(0, c.stated)) << c.stated;
    one.Finish();
  }
}

// A reply ended by the close, without a stated length, is taken when it holds exactly the size the listing gave;
// any other size (or no size known) may be a cut, and leaves the target alone.
TEST_F(sbHttpEngineTest, ADownloadEndedByTheCloseIsWholeOnlyAtTheListedSize) {
  struct Case {
    size_t sent;
    unsigned long expected;
    int result;
  };
  // One byte less or more than the listed 1000 already fails. The last row sends the same 1000
  // bytes as the first but gives 0 as the expected size, meaning unknown, and so cannot prove them
  // whole.
  const Case cases[] = {{1000, 1000, 0}, {999, 1000, SB_ERR_INCOMPLETE}, {1001, 1000, SB_ERR_INCOMPLETE},
                        {1000, 0, SB_ERR_INCOMPLETE}};
  for (const Case& c : cases) {
    // Put back for each row, since the successful first one replaces it.
    WriteHostFile(Host("root.f.bin"), "the cached copy");
    ScriptedPeer one;
    engine.SetServerUrl(one.HostPort().c_str());
    OpenSession();
    one.Start({{"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", c.sent}});
    EXPECT_EQ(engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", c.expected), c.result) << c.sent;
    one.Finish();
    if (c.result == 0) {
      EXPECT_TRUE(ReadHostFile(Host("root.f.bin")) == PatternBytes(0, c.sent)) << c.sent;
    } else {
      EXPECT_EQ(ReadHostFile(Host("root.f.bin")), "the cached copy") << c.sent;
    }
    EXPECT_FALSE(HostFileExists(Host("~root.f.bin"))) << c.sent;
  }
}

// The engine against the real reference service on 127.0.0.1.
class sbHttpEngineServiceTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(HostPath("drive_c/sbcache"));
    m_pService = std::make_unique<sbServerTest::TestService>();
    // Fatal failures in SetUp keep the test body from running, so a service that did not start is
    // reported with its own error and not as failed uploads.
    ASSERT_TRUE(m_pService->Ok()) << m_pService->Error();
    engine.SetServerUrl(("127.0.0.1:" + std::to_string(m_pService->Port())).c_str());
    engine.SetLineTimeout(30);
    // A real login, so the tokens used afterwards are ones the service gave out.
    ASSERT_EQ(engine.HTTP_Login(sbServerTest::kUser, sbServerTest::kPassword), 0);
  }
  void TearDown() override {
    // The service is stopped before the base class tears down, while the test's folders are still
    // in place.
    m_pService.reset();
    TempRootTest::TearDown();
  }
  std::string Dos(const std::string& name) { return "C:\\sbcache\\" + name; }
  std::string Host(const std::string& name) { return HostPath("drive_c/sbcache/" + name); }

  std::unique_ptr<sbServerTest::TestService> m_pService;
  sbHttpEngine engine{"sbwin9x"};
};

TEST_F(sbHttpEngineServiceTest, AnUploadLandsInTheFolderWhoseNameHoldsPercentEscapes) {
  // "a%41" would read as "aA" if the folder part travelled unencoded; both folders exist.
  const char* const folders[] = {"/aA", "/a%41", "/b%2541", "/c%zz"};
  for (const char* folder : folders) ASSERT_EQ(engine.HTTP_MkDir(folder), 0) << folder;
  WriteHostFile(Host("up.txt"), "percent");
  // Starts at 1: "/aA" is created only as the place a wrongly decoded upload would land in, and
  // nothing is sent there on purpose.
  for (size_t i = 1; i < std::size(folders); ++i) {
    const char* folder = folders[i];
    std::string remote = std::string(folder) + "/f.txt";
    EXPECT_EQ(engine.HTTP_PutFile(Dos("up.txt").c_str(), remote.c_str(), 7), 0) << folder;
    // Read straight from the service's account folder, so the check does not depend on the
    // engine's own listing or download.
    EXPECT_EQ(ReadHostFile(m_pService->AccountDir() + remote), "percent") << folder;
  }
  EXPECT_FALSE(HostFileExists(m_pService->AccountDir() + "/aA/f.txt"));
  // "/b%41" was never created; a file there would mean the folder name had been decoded a second
  // time.
  EXPECT_FALSE(HostFileExists(m_pService->AccountDir() + "/b%41/f.txt"));
}

}  // namespace
