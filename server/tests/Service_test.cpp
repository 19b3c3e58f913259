// Tests of the service's endpoints over loopback with the client's exact request bytes: sessions, listing,
// transfers, item operations, refusals, hostile paths, quota, client information and installers.
// The test thread drives raw sockets (two threads in the concurrency test); the service answers on its own.
#include "Service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "ServerFixture.h"
#include "sbEngine/sbProtocol.h"

namespace {

using sbServerTest::Encode;
using sbServerTest::Exchange;
using sbServerTest::FormRequest;
using sbServerTest::kPassword;
using sbServerTest::kUser;
using sbServerTest::ParseReply;
using sbServerTest::Reply;
using sbServerTest::UploadRequest;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

constexpr int64_t kNov22 = 943266600;  // 22 Nov 1999 10:30:00 UTC

// Sets the access and modification times together, and sets them on a link itself instead of its
// target because of AT_SYMLINK_NOFOLLOW. A failed ASSERT in this void helper returns from the
// helper only; the calling test carries on and is marked failed.
void SetTime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What the client makes of a listing reply: the text between the tags less its last character, unescaped.
std::string ClientListing(const std::string& body) {
  // The search for the closing tag starts at the opening one. If the opening tag is missing, open
  // is npos, the second search finds nothing either, and the guard returns the "<no script>"
  // marker, which matches no expected listing.
  size_t open = body.find("<SCRIPT>");
  size_t close = body.find("</SCRIPT>", open);
  // The 8 is the length of "<SCRIPT>". At least one character must stand between the tags, because
  // the next line takes one off the length; with none, the unsigned count would wrap to a huge
  // value and substr would return the rest of the page.
  if (open == std::string::npos || close == std::string::npos || close <= open + 8) return "<no script>";
  // The last character dropped here is the real line feed that the service writes just before the
  // closing tag. The line ends of the listing itself arrive as a backslash followed by 'n' and are
  // turned into line feeds below.
  std::string text = body.substr(open + 8, close - open - 8 - 1);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash and the character after it are read as a pair: 'n' gives a line feed, and
    // another character stands for itself, so an escaped '|' or backslash survives. A lone
    // backslash at the very end has no partner and is kept as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.push_back(text[i + 1] == 'n' ? '\n' : text[i + 1]);
      ++i;
    } else if (text[i] != '|') {
      // An unescaped '|' is dropped from the text; other plain characters are copied.
      out.push_back(text[i]);
    }
  }
  return out;
}

// A refusal travels inside a successful HTTP reply: the status line still says 200, and the reason
// is in X-Status and again in Warning as the quoted pair "number;text". Checking both headers
// catches a reply whose two numbers disagree.
void ExpectRefusal(const Reply& reply, const sbProtocol::Refusal& refusal, const std::string& what) {
  EXPECT_EQ(reply.status, 200) << what;
  EXPECT_EQ(reply.XStatus(), refusal.status) << what;
  EXPECT_EQ(reply.Header("Warning"), "\"" + std::to_string(refusal.status) + ";" + refusal.text + "\"") << what;
}

// Since a refusal also has HTTP status 200, the status alone proves nothing; the absence of
// X-Status is what marks an operation as done. The Warning text is printed on failure to show
// which refusal came instead.
void ExpectDone(const Reply& reply, const std::string& what) {
  EXPECT_EQ(reply.status, 200) << what << "\n" << reply.raw;
  EXPECT_FALSE(reply.HasHeader("X-Status")) << what << ": " << reply.Header("Warning");
}

using ServiceEndpointTest = sbServerTest::ServiceTest;

TEST_F(ServiceEndpointTest, LoginAnswersWithTheRedirectTheClientReads) {
  // Success: 302, empty body, Location carrying sst and sid (the fixture's login checked these).
  EXPECT_EQ(m_sst.size(), 32u);
  EXPECT_EQ(m_sid.size(), 32u);
  // A wrong password, an unknown user, a password cut short and a missing password field must all
  // end in the same kind of reply, so the loop below applies one set of checks to the four bodies.
  struct Case {
    std::string body;
  } refused[] = {
      {"user=alice&pass=" + Encode("wrong")},
      {"user=nobody&pass=" + Encode(kPassword)},
      {"user=alice&pass=pa&ss=w%rd +1"},  // sent raw, the '&' cuts the password
      {"user=alice"},
  };
  // A refused login is still a 302 with an empty body. The client can tell it from a success only
  // by the Location, so that must carry error= and must not carry a token.
  for (const Case& c : refused) {
    Reply reply = ParseReply(Exchange(m_pService->Port(), FormRequest("/cgi-bin/client/login.cgi", c.body)));
    EXPECT_EQ(reply.status, 302) << c.body;
    EXPECT_TRUE(reply.body.empty());
    std::string location = reply.Header("Location");
    EXPECT_NE(location.find("error="), std::string::npos) << location;
    EXPECT_EQ(location.find("sst="), std::string::npos) << location;
  }
  // The proxy form of the request line reaches the same endpoint.
  Reply proxied =
      ParseReply(Exchange(m_pService->Port(), FormRequest("http://skybin.example/cgi-bin/client/login.cgi",
                                                          "user=" + Encode(kUser) + "&pass=" + Encode(kPassword))));
  EXPECT_EQ(proxied.status, 302);
  EXPECT_NE(proxied.Header("Location").find("?sst="), std::string::npos);
}

// Walks one session through its life: usable, sent without tokens, sent with a wrong token, idle
// for too long, and logged out. The order matters, because each step relies on the tokens and the
// clock left by the one before.
TEST_F(ServiceEndpointTest, RequestsNeedALiveSession) {
  ExpectDone(Post("explorer_user_data.cgi", "folder_current=/&single=1"), "fresh session");
  Reply none = ParseReply(
      Exchange(m_pService->Port(), FormRequest("/cgi-bin/client/explorer_user_data.cgi", "folder_current=/&single=1")));
  ExpectRefusal(none, sbProtocol::kNoSession, "no tokens");
  EXPECT_TRUE(none.body.empty());
  // Post sends the tokens held in the fixture's members, so the wrong token is put into m_sst and
  // the real one is kept aside. Without restoring it, the idle checks below would be refused for
  // the wrong reason.
  std::string realSst = m_sst;
  m_sst = std::string(32, '0');
  ExpectRefusal(Post("folder_create.cgi", "sFolderCurrent=&sFolderNew=x"), sbProtocol::kNoSession, "wrong sst");
  m_sst = realSst;

  // The service's clock is moved by hand, so no real time passes. This step stays 10 seconds under
  // the idle limit; the next one exceeds the limit by itself, so the session must be gone even
  // when counted from the request made in between.
  m_pService->AdvanceClock(sbServer::AccountStore::kSessionIdleSeconds - 10);
  ExpectDone(Post("explorer_user_data.cgi", "folder_current=/&single=1"), "used within a day");
  m_pService->AdvanceClock(sbServer::AccountStore::kSessionIdleSeconds + 1);
  ExpectRefusal(Post("explorer_user_data.cgi", "folder_current=/&single=1"), sbProtocol::kNoSession, "expired");
  ExpectRefusal(Upload("", "a.txt", "x"), sbProtocol::kNoSession, "expired upload");
  // The refused upload must also leave nothing on disk, not merely answer with a refusal.
  EXPECT_FALSE(HostFileExists(HostFile("a.txt")));

  // Fresh tokens replace the expired ones in the members, so that the logout and the request after
  // it refer to this new session. Without a live session here, the last refusal would say nothing
  // about logging out.
  ASSERT_TRUE(Login(kUser, kPassword, m_sst, m_sid));
  Reply logout = Post("logout.cgi", "");
  EXPECT_EQ(logout.status, 200);
  ExpectRefusal(Post("explorer_user_data.cgi", "folder_current=/&single=1"), sbProtocol::kNoSession, "logged out");
}

TEST_F(ServiceEndpointTest, ListingIsTheExactTextTheClientParses) {
  ASSERT_EQ(mkdir(HostFile("docs").c_str(), 0700), 0);
  WriteHostFile(HostFile("a.txt"), "12345");
  WriteHostFile(HostFile("Zed file.bin"), std::string(1500, 'z'));
  WriteHostFile(HostFile("docs/inner"), "");
  // The comma separates the fields of a listing line, so a name that contains one could not be
  // read back by the client. The expected text below has no line for this file, nor for the
  // symbolic link.
  WriteHostFile(HostFile("bad,name"), "hidden");
  ASSERT_EQ(symlink("/etc", HostFile("link").c_str()), 0);
  // The times are set after all entries exist, because creating docs/inner changes the
  // modification time of docs. Setting the time of docs earlier would leave the current time in
  // the listing.
  SetTime(HostFile("docs"), kNov22);
  SetTime(HostFile("a.txt"), 946684798);  // 31 Dec 1999 23:59:58
  SetTime(HostFile("Zed file.bin"), 1709622489);
  SetTime(HostFile("docs/inner"), kNov22);

  Reply top = Post("explorer_user_data.cgi", "folder_current=/&single=1");
  ASSERT_EQ(top.status, 200);
  // The first line is the used space and the quota in kB, the use rounded up: 1500 + 5 bytes, and
  // the 6 of the unlisted file, still give 2. Each further line is name, folder flag, size and UTC
  // time. The folder comes first, then the files in byte order, which puts 'Z' before 'a'.
  EXPECT_EQ(top.body,
            "<HTML><HEAD><TITLE>Skybin</TITLE></HEAD>\n<BODY>\n<SCRIPT>"
            "2,200\\n"
            "docs,1,0,22 Nov 1999 10:30:00\\n"
            "Zed file.bin,0,1500,05 Mar 2024 07:08:09\\n"
            "a.txt,0,5,31 Dec 1999 23:59:58\\n"
            "\n</SCRIPT>\n</BODY></HTML>\n");
  EXPECT_EQ(ClientListing(top.body),
            "2,200\ndocs,1,0,22 Nov 1999 10:30:00\nZed file.bin,0,1500,05 Mar 2024 07:08:09\n"
            "a.txt,0,5,31 Dec 1999 23:59:58\n");
  EXPECT_EQ(top.Header("Content-Length"), std::to_string(top.body.size()));

  // The first line describes the whole account and not the folder asked for: docs holds only an
  // empty file, yet the use is still 2.
  EXPECT_EQ(ClientListing(Post("explorer_user_data.cgi", "folder_current=/docs/&single=1").body),
            "2,200\ninner,0,0,22 Nov 1999 10:30:00\n");
  // An empty folder field means the top, just as "/" does. Only the first six characters are
  // compared, since the entries were checked above.
  EXPECT_EQ(ClientListing(Post("explorer_user_data.cgi", "folder_current=&single=1").body).substr(0, 6), "2,200\n");
  ExpectRefusal(Post("explorer_user_data.cgi", "folder_current=/nothing/&single=1"), sbProtocol::kNotFound, "missing");
  // A path that exists but is not a real folder gets the same answer as a missing one, and so does
  // a link, although its target /etc is a folder. Only the ".." path below is refused for its
  // form.
  ExpectRefusal(Post("explorer_user_data.cgi", "folder_current=/a.txt/&single=1"), sbProtocol::kNotFound, "a file");
  ExpectRefusal(Post("explorer_user_data.cgi", "folder_current=/link/&single=1"), sbProtocol::kNotFound, "a link");
  ExpectRefusal(Post("explorer_user_data.cgi", "folder_current=/docs/../..&single=1"), sbProtocol::kBadName, "..");
}

// The content holds the closing boundary after its first word, so a reader that stopped at the
// first match would store just "line". The NUL bytes are built with a count, because a string
// literal converted to std::string would end at the first of them.
TEST_F(ServiceEndpointTest, UploadTakesTheClientsMultipartBytesExactly) {
  // File bytes that look like the boundary, line breaks and NUL bytes stay file bytes.
  std::string content = std::string("line\r\n--") + sbServerTest::kBoundary + "--\r\n" + std::string(3, '\0') +
                        "\r\n--" + sbServerTest::kBoundary + "\r\nend";
  ExpectDone(Upload("", "a.txt", content), "top");
  EXPECT_EQ(ReadHostFile(HostFile("a.txt")), content);

  ASSERT_EQ(mkdir(HostFile("docs").c_str(), 0700), 0);
  ExpectDone(Upload("/docs/", "empty.txt", ""), "empty file");
  EXPECT_TRUE(HostFileExists(HostFile("docs/empty.txt")));
  EXPECT_EQ(ReadHostFile(HostFile("docs/empty.txt")), "");
  // The name travels URL-encoded and is stored decoded, with its spaces and '&' intact.
  ExpectDone(Upload("/docs/", Encode("my file & co.txt"), "x"), "encoded name");
  EXPECT_EQ(ReadHostFile(HostFile("docs/my file & co.txt")), "x");
  ExpectDone(Upload("/docs/", "empty.txt", "replaced"), "replace");
  EXPECT_EQ(ReadHostFile(HostFile("docs/empty.txt")), "replaced");

  ExpectRefusal(Upload("/missing/", "a.txt", "x"), sbProtocol::kNotFound, "missing folder");
  ExpectRefusal(Upload("", "docs", "x"), sbProtocol::kExists, "onto a folder");
  ExpectRefusal(Upload("/../", "a.txt", "x"), sbProtocol::kBadName, "folder ..");
  ExpectRefusal(Upload("", "..", "x"), sbProtocol::kBadName, "name ..");
  ExpectRefusal(Upload("", "a\\b", "x"), sbProtocol::kBadName, "name with backslash");
  // Names are judged after decoding: "%2e%2e" becomes ".." and "a%2Fb" becomes a name with a
  // slash, and both are refused although their raw text contains neither.
  ExpectRefusal(Upload("", "%2e%2e", "x"), sbProtocol::kBadName, "encoded ..");
  ExpectRefusal(Upload("", "a%2Fb", "x"), sbProtocol::kBadName, "encoded slash");
  // Uploads are collected under tmp before they reach the account, so after the stored and the
  // refused ones alike nothing may remain there.
  EXPECT_TRUE(std::filesystem::is_empty(m_pService->Root() + "/tmp"));
}

TEST_F(ServiceEndpointTest, AMalformedUploadIsRefusedAndStoresNothing) {
  std::vector<std::string> pieces = UploadRequest(m_sst, m_sid, "", "a.txt", "data");
  // The request is joined into one string so that single bytes can be changed. The first change
  // swaps the last two bytes for two others, which keeps the total size equal to the announced
  // one; the refusal is then due to the form and not to a short body.
  std::string wholeRequest = pieces[0] + pieces[1] + pieces[2];
  // Trailer that does not close the form.
  std::string badTrailer = wholeRequest.substr(0, wholeRequest.size() - 2) + "xx";
  ExpectRefusal(ParseReply(Exchange(m_pService->Port(), {badTrailer})), sbProtocol::kBadRequest, "bad trailer");
  // No boundary parameter.
  std::string noBoundary = wholeRequest;
  // The 11 is the length of ", boundary=". The search must succeed, since replace throws
  // std::out_of_range for a position of npos. The parameter belongs to the request's head, so
  // making it one character shorter does not affect the length of the body.
  noBoundary.replace(noBoundary.find(", boundary="), 11, ", nothing=");
  ExpectRefusal(ParseReply(Exchange(m_pService->Port(), {noBoundary})), sbProtocol::kBadRequest, "no boundary");
  EXPECT_FALSE(HostFileExists(HostFile("a.txt")));
}

TEST_F(ServiceEndpointTest, ABrokenUploadLeavesTheOldFile) {
  WriteHostFile(HostFile("doc"), "old");
  std::vector<std::string> pieces = UploadRequest(m_sst, m_sid, "", "doc", std::string(100000, 'n'));
  // Closes the connection after the head and the first 50000 bytes of the next piece, well short
  // of the 100000 bytes of content that the request was built for.
  sbServerTest::SendAndClose(m_pService->Port(), {pieces[0], pieces[1].substr(0, 50000)});
  // The service notices the close, drops the partial file and logs the broken request.
  for (int i = 0; i < 200 && m_pService->LogLines().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait above lasts at most 200 times 50 ms, about 10 seconds, and then ends whatever
  // happened. This must therefore be an ASSERT: the next line reads element 1, which exists only
  // if the second log line arrived.
  ASSERT_EQ(m_pService->LogLines().size(), 2u);  // the fixture's login, then the broken upload
  EXPECT_NE(m_pService->LogLines()[1].find("broken"), std::string::npos) << m_pService->LogLines()[1];
  EXPECT_EQ(ReadHostFile(HostFile("doc")), "old");
  EXPECT_TRUE(std::filesystem::is_empty(m_pService->Root() + "/tmp"));
}

TEST_F(ServiceEndpointTest, AnUploadWhoseClientClosesItsSideAfterTheWholeBodyIsStillAnswered) {
  // Only a body that breaks off is broken: one sent whole before the client's half-close is stored and answered.
  std::vector<std::string> pieces = UploadRequest(m_sst, m_sid, "", "half", std::string(100000, 'h'));
  int fd = sbServerTest::ConnectFrom(m_pService->Port(), "127.0.0.1", pieces[0] + pieces[1] + pieces[2]);
  ASSERT_GE(fd, 0);
  // Shuts down only the sending direction. The service sees the end of the client's data while the
  // socket can still receive the reply; close would give up both directions.
  shutdown(fd, SHUT_WR);
  Reply reply = ParseReply(sbServerTest::ReadAll(fd, 20));
  close(fd);
  ExpectDone(reply, "half-closed");
  EXPECT_EQ(ReadHostFile(HostFile("half")), std::string(100000, 'h'));
}

TEST_F(ServiceEndpointTest, QuotaIsEnforcedOnUpload) {
  // Written straight to the disk, so the service did not see it arrive. It is counted because the
  // service first needs the account's usage at the upload that follows.
  WriteHostFile(HostFile("big"), std::string(150000, 'b'));
  // 150000 + 50001 is one byte over the quota of 200000, while the 50000 bytes sent next fill it
  // exactly. The pair fixes the limit as inclusive.
  ExpectRefusal(Upload("", "more", std::string(50001, 'm')), sbProtocol::kQuotaExceeded, "over");
  EXPECT_FALSE(HostFileExists(HostFile("more")));
  ExpectDone(Upload("", "more", std::string(50000, 'm')), "exactly full");
  ExpectRefusal(Upload("", "one", "1"), sbProtocol::kQuotaExceeded, "full");
  // The account is full, yet this fits: the 150000 old bytes are given back by the replacement, so
  // the total stays 200000.
  ExpectDone(Upload("", "big", std::string(150000, 'c')), "replacing counts only the difference");
  EXPECT_EQ(ClientListing(Post("explorer_user_data.cgi", "folder_current=/&single=1").body).substr(0, 8), "200,200\n");
}

TEST_F(ServiceEndpointTest, QuotaIsCheckedAgainAtTheEndOfAnUploadWhoseTargetWasRenamedMeanwhile) {
  // X (120 kB) is stored; an upload of 200 kB that replaces X fits the quota of 200 kB when it starts; X is renamed
  // to Y while it runs, so at its end it would replace nothing and the account would hold 320 kB.
  ExpectDone(Upload("", "X", std::string(120000, 'x')), "X");
  std::vector<std::string> pieces = sbServerTest::UploadRequest(m_sst, m_sid, "", "X", std::string(200000, 'n'));
  // Sends the head and only 1000 bytes of the next piece and leaves the connection open, which
  // holds the upload in progress while the rename is made over another connection.
  int fd = sbServerTest::ConnectFrom(m_pService->Port(), "127.0.0.1", pieces[0] + pieces[1].substr(0, 1000));
  ASSERT_GE(fd, 0);
  // The upload has begun (its reservation is taken) before the rename.
  for (int i = 0; i < 100 && std::filesystem::is_empty(m_pService->Root() + "/tmp"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above waits up to about 2 seconds for a file to appear under tmp, the visible sign
  // that the upload has started. A rename made before that would be an ordinary rename followed by
  // an ordinary refusal, and the check at the end would not be reached.
  ExpectDone(Post("selected_rename.cgi", "sFolderCurrent=X&sItemCurrent=X&sItemNew=Y"), "rename");
  std::string rest = pieces[1].substr(1000) + pieces[2];
  // MSG_NOSIGNAL turns a connection closed by the service into an error return; without it SIGPIPE
  // would end the whole test program. The whole rest must be accepted by this one call, since
  // nothing sends a remainder.
  ASSERT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  Reply reply = ParseReply(sbServerTest::ReadAll(fd, 20));
  close(fd);
  ExpectRefusal(reply, sbProtocol::kQuotaExceeded, "renamed target");
  EXPECT_FALSE(HostFileExists(HostFile("X")));
  EXPECT_EQ(ReadHostFile(HostFile("Y")), std::string(120000, 'x'));
  // The use is back to X's 120000 bytes under its new name, so the refused upload's reservation
  // was released.
  EXPECT_EQ(ClientListing(Post("explorer_user_data.cgi", "folder_current=/&single=1").body).substr(0, 8), "120,200\n");
  EXPECT_TRUE(std::filesystem::is_empty(m_pService->Root() + "/tmp"));
}

TEST_F(ServiceEndpointTest, DownloadSendsContentLengthAndTheBytes) {
  std::string content(70000, '\0');
  // Because 7 is odd, i * 7 modulo 256 runs through all 256 byte values in every 256 positions.
  // NUL, CR and LF are thus included, and a transfer that treated the file as text would be
  // noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteHostFile(HostFile("f.bin"), content);
  WriteHostFile(HostFile("empty"), "");
  ASSERT_EQ(mkdir(HostFile("dir").c_str(), 0700), 0);
  Reply reply = Post("file_load.cgi", "sFileCurrent=/f.bin&mime=download&source=client.name.version");
  ExpectDone(reply, "file");
  EXPECT_EQ(reply.Header("Content-Length"), "70000");
  EXPECT_EQ(reply.body, content);
  Reply empty = Post("file_load.cgi", "sFileCurrent=/empty&mime=download&source=client.name.version");
  // An empty file is announced with an explicit length of 0.
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_TRUE(empty.body.empty());
  ExpectRefusal(Post("file_load.cgi", "sFileCurrent=/nothing"), sbProtocol::kNotFound, "missing");
  ExpectRefusal(Post("file_load.cgi", "sFileCurrent=/dir"), sbProtocol::kNotFound, "folder");
}

TEST_F(ServiceEndpointTest, ALargeFileTravelsBothWays) {
  // The fixture's user has a quota of 200 kB, so the file of 12582915 bytes needs an account with
  // more room, here 100000000 bytes.
  ASSERT_EQ(m_pService->Service().AddAccount("bob", "bob-pw", 100ull * 1000 * 1000),
            sbServer::AccountStore::AddResult::kAdded);
  // Overwrites the fixture's tokens, which makes the Upload and Post calls below act for bob.
  ASSERT_TRUE(Login("bob", "bob-pw", m_sst, m_sid));
  std::string content(12 * 1024 * 1024 + 3, 'x');
  // Puts a changing byte at the start of each 4096-byte block, so that lost or swapped blocks show
  // up. The value repeats after 256 blocks; the odd 3 bytes at the end keep the size from being a
  // multiple of the block.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
  ExpectDone(Upload("", "large.bin", content), "upload");
  Reply reply = Post("file_load.cgi", "sFileCurrent=/large.bin&mime=download&source=client.name.version");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(content.size()));
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 12 MB strings on a
  // failure.
  EXPECT_TRUE(reply.body == content);
}

TEST_F(ServiceEndpointTest, ItemOperations) {
  ASSERT_EQ(mkdir(HostFile("dir").c_str(), 0700), 0);
  WriteHostFile(HostFile("dir/a"), "a");
  WriteHostFile(HostFile("b"), "b");
  WriteHostFile(HostFile("dir/b"), "dir-b");
  // The cases form one sequence and share the account's state, so they can't be reordered. For
  // example b is renamed to c, dir/a replaces dir/b, and c then moves into dir. Likewise /new is
  // moved into dir and created again, so that its second move meets an existing folder.
  struct Case {
    const char* endpoint;
    std::string fields;
    const sbProtocol::Refusal* refusal;  // null: done
  } cases[] = {
      {"folder_create.cgi", "sFolderCurrent=&sFolderNew=/new", nullptr},
      {"folder_create.cgi", "sFolderCurrent=&sFolderNew=/new", &sbProtocol::kExists},
      {"folder_create.cgi", "sFolderCurrent=&sFolderNew=/x/y", &sbProtocol::kNotFound},
      {"folder_create.cgi", "sFolderCurrent=&sFolderNew=/", &sbProtocol::kBadRequest},
      {"folder_create.cgi", "sFolderCurrent=&sFolderNew=/a%2C", &sbProtocol::kBadName},
      // rename: sFolderCurrent is the parent, or the item itself at the top
      {"selected_rename.cgi", "sFolderCurrent=b&sItemCurrent=b&sItemNew=c", nullptr},
      {"selected_rename.cgi", "sFolderCurrent=dir&sItemCurrent=dir/a&sItemNew=b", nullptr},  // replaces dir/b
      {"selected_rename.cgi", "sFolderCurrent=c&sItemCurrent=c&sItemNew=dir", &sbProtocol::kExists},
      {"selected_rename.cgi", "sFolderCurrent=c&sItemCurrent=c&sItemNew=..", &sbProtocol::kBadName},
      {"selected_rename.cgi", "sFolderCurrent=c&sItemCurrent=nothing&sItemNew=d", &sbProtocol::kNotFound},
      // move: onto a file replaces it, onto a folder is refused
      {"buffer_paste.cgi", "type=move&sFile=c+&sFolderCurrent=&sItemCurrent=c&sFolderNew=dir", nullptr},
      {"buffer_paste.cgi", "type=move&sFile=new+&sFolderCurrent=&sItemCurrent=new&sFolderNew=/dir/", nullptr},
      {"folder_create.cgi", "sFolderCurrent=&sFolderNew=/new", nullptr},
      {"buffer_paste.cgi", "type=move&sFile=new+&sFolderCurrent=&sItemCurrent=new&sFolderNew=/dir/",
       &sbProtocol::kExists},
      {"buffer_paste.cgi", "type=move&sFile=new+&sFolderCurrent=&sItemCurrent=new&sFolderNew=/none/",
       &sbProtocol::kNotFound},
      {"buffer_paste.cgi", "type=copy&sFile=new+&sFolderCurrent=&sItemCurrent=new&sFolderNew=/dir/",
       &sbProtocol::kBadRequest},
      {"buffer_paste.cgi", "type=move&sFile=+&sFolderCurrent=&sItemCurrent=&sFolderNew=/dir/",
       &sbProtocol::kBadRequest},
      // delete: files, folders with their contents, never the top
      {"selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/dir", nullptr},
      {"selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/dir", &sbProtocol::kNotFound},
      {"selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/", &sbProtocol::kBadRequest},
      {"selected_delete.cgi", "sFolderCurrent=&sItemCurrent=", &sbProtocol::kBadRequest},
      {"selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/new", nullptr},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.endpoint) + " " + c.fields;
    Reply reply = Post(c.endpoint, c.fields);
    if (c.refusal) {
      ExpectRefusal(reply, *c.refusal, what);
    } else {
      ExpectDone(reply, what);
    }
    // Holds for exactly one case, the move of c into dir. By then dir/c must hold "b", the content
    // of the original top-level b, and dir/b must hold "a", from the rename that replaced it. This
    // has to be checked here because dir is deleted later in the sequence.
    if (std::string(c.endpoint) == "buffer_paste.cgi" && c.fields.find("sItemCurrent=c&") != std::string::npos) {
      EXPECT_EQ(ReadHostFile(HostFile("dir/c")), "b");
      EXPECT_EQ(ReadHostFile(HostFile("dir/b")), "a");
    }
  }
  // The last cases removed /dir with its contents and the second /new, so anything still present
  // was created by a request that should have been refused.
  EXPECT_TRUE(std::filesystem::is_empty(HostFile("")));
}

TEST_F(ServiceEndpointTest, HostilePathsNeverLeaveTheAccount) {
  // A real folder next to the service's root, holding a known file. If a path got out of the
  // account, the file's content would show up in a reply, or the folder would change.
  std::string outside = m_pService->Root() + "/../outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  WriteHostFile(outside + "/secret", "secret");
  // A link inside the account that leads to that folder, for the paths that contain no ".." at
  // all, such as "out/secret".
  ASSERT_EQ(symlink(outside.c_str(), HostFile("out").c_str()), 0);
  const char* paths[] = {"../outside/secret",
                         "%2e%2e/outside/secret",
                         "/../../outside/secret",
                         "/etc/passwd",
                         "out/secret",
                         "dir%5C..%5Csecret",
                         "a%00b",
                         outside.c_str()};
  for (const char* path : paths) {
    std::string field = path;
    Reply load = Post("file_load.cgi", "sFileCurrent=" + field);
    // Either refusal is right, depending on the path. Those with "..", a backslash or a NUL can be
    // refused for their form, while "/etc/passwd" is well formed and is looked up below the
    // account's top, where it does not exist.
    EXPECT_TRUE(load.XStatus() == sbProtocol::kBadName.status || load.XStatus() == sbProtocol::kNotFound.status)
        << path << ": " << load.raw.substr(0, 200);
    EXPECT_EQ(load.body.find("secret"), std::string::npos) << path;
    Reply remove = Post("selected_delete.cgi", "sFolderCurrent=&sItemCurrent=" + field);
    EXPECT_NE(remove.XStatus(), 0) << path;
    // The added "x" asks for a name that does not exist yet, so a refusal because the target is
    // already there can't hide a path that was followed. With links followed, "out/secretx" would
    // appear in the outside folder.
    Reply create = Post("folder_create.cgi", "sFolderCurrent=&sFolderNew=" + field + "x");
    EXPECT_NE(create.XStatus(), 0) << path;
  }
  EXPECT_EQ(ReadHostFile(outside + "/secret"), "secret");
  // Counts the entries of the outside folder: one means that only the original file is there and
  // nothing was created beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
  ExpectRefusal(Upload("/out/", "x", "x"), sbProtocol::kNotFound, "upload through a link");
  ExpectRefusal(Post("buffer_paste.cgi", "type=move&sFile=out+&sFolderCurrent=&sItemCurrent=out&sFolderNew=/"),
                sbProtocol::kNotFound, "moving a link");
}

TEST_F(ServiceEndpointTest, OversizedFormsAndUnknownPathsAreRefused) {
  // The value alone is as long as the limit, so with the field name in front the form is certainly
  // over it. These three refusals are plain HTTP errors, unlike the X-Status refusals of the item
  // operations.
  Reply big = Post("folder_create.cgi", "sFolderNew=" + std::string(sbServer::Service::kFormLimit, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(ParseReply(Exchange(m_pService->Port(), FormRequest("/cgi-bin/client/other.cgi", "a=1"))).status, 404);
  EXPECT_EQ(ParseReply(Exchange(m_pService->Port(), {"GET /cgi-bin/client/login.cgi HTTP/1.0\r\n\r\n"})).status, 405);
}

TEST_F(ServiceEndpointTest, TwoClientsAtOnce) {
  ASSERT_EQ(m_pService->Service().AddAccount("bob", "bob-pw", 100ull * 1000 * 1000),
            sbServer::AccountStore::AddResult::kAdded);
  std::string bobSst, bobSid;
  ASSERT_TRUE(Login("bob", "bob-pw", bobSst, bobSid));
  // The tokens are passed by value and the requests are built here directly. Upload and Post would
  // use the fixture's members, which belong to alice and are in use by the test thread at the same
  // time.
  auto work = [this](std::string sst, std::string sid, char fill, int* failures) {
    for (int round = 0; round < 5; ++round) {
      // Both the size and the name change with the round, and the fill byte is the client's own,
      // so content from another round or from the other client compares unequal. Bob's five files
      // come to 1000010 bytes, far below his quota.
      std::string content(200000 + round, fill);
      std::string name = std::string("f") + fill + std::to_string(round);
      Reply up = ParseReply(Exchange(m_pService->Port(), UploadRequest(sst, sid, "", name, content)));
      Reply down = ParseReply(Exchange(
          m_pService->Port(),
          FormRequest("/cgi-bin/client/file_load.cgi", "sst=" + sst + "&sid=" + sid + "&sFileCurrent=/" + name)));
      if (up.status != 200 || up.XStatus() != 0 || down.body != content) ++*failures;
    }
  };
  int aliceFailures = 0, bobFailures = 0;
  // Alice's quota of 200 kB lets each round replace the last: upload into one name per round after deleting.
  std::thread bob(work, bobSst, bobSid, 'b', &bobFailures);
  // Each round replaces the one file "shared" with one that is a byte longer, 1000 to 1004 bytes.
  // Failures are counted and no ASSERT is used here: returning from the test with the other thread
  // unjoined would terminate the program.
  for (int round = 0; round < 5; ++round) {
    std::string content(1000 + round, 'a');
    Reply up = Upload("", "shared", content);
    Reply down = Post("file_load.cgi", "sFileCurrent=/shared");
    if (up.XStatus() != 0 || down.body != content) ++aliceFailures;
  }
  // Bob's counter is written by his thread, so it may be read only after this join.
  bob.join();
  EXPECT_EQ(aliceFailures, 0);
  EXPECT_EQ(bobFailures, 0);
}

TEST_F(ServiceEndpointTest, TheLogHoldsNoSecrets) {
  Upload("", "a.txt", "x");
  Post("file_load.cgi", "sFileCurrent=/a.txt");
  std::vector<std::string> lines = m_pService->LogLines();
  // The fixture's login, the upload and the download each leave a line. Without this check the
  // loop would pass on an empty log.
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(m_sst), std::string::npos) << line;
    EXPECT_EQ(line.find(m_sid), std::string::npos) << line;
    // The password is searched for both as the start of its plain text and in the encoded form in
    // which it was sent.
    EXPECT_EQ(line.find("pa&ss"), std::string::npos) << line;
    EXPECT_EQ(line.find(Encode(kPassword)), std::string::npos) << line;
  }
}

class ClientInfoTest : public sbServerTest::ServiceTest {
 protected:
  // Reads m_dir, so it must run when the whole object is constructed; called from the base
  // constructor, it would not reach this override at all.
  void Configure(sbServer::ServiceOptions& options) override {
    m_installers = m_dir.path();
    options.installerDir = m_installers;
    options.clientVersion = "1.10";
    options.forceUpgrade = 1;
    options.clientText = "Skybin 1.10 is out";
  }
  skybin_test::TempDir m_dir;
  std::string m_installers;
};

TEST_F(ClientInfoTest, AnswersKeyValueLinesEndedByALineFeed) {
  // The download address in the reply repeats the host given with the request, port included,
  // because no server name is configured. The file name comes from the part of client_type before
  // the slash: "sbwin9x/1.0" gives sbwin9x.exe.
  Reply reply = ParseReply(Exchange(
      m_pService->Port(),
      FormRequest("/cgi-bin/client/client_info.cgi",
                  "username=alice&client_type=sbwin9x/1.0&client_version=1.0&first_time=1", "127.0.0.1:8080")));
  ExpectDone(reply, "client info");
  EXPECT_EQ(reply.body,
            "client_version=1.10\nforce_upgrade=1\nclient_url=http://127.0.0.1:8080/download/sbwin9x.exe\n"
            "client_text=Skybin 1.10 is out\n");
}

TEST_F(ClientInfoTest, ServesInstallersFromItsFolderOnly) {
  WriteHostFile(m_installers + "/sbwin9x.exe", "MZ installer");
  // Lies one level above the installer folder. It is a real file, so the 404s for the ".." paths
  // and for the link come from the refusal and not from a missing target.
  WriteHostFile(m_installers + "/../secret.exe", "secret");
  ASSERT_EQ(symlink((m_installers + "/../secret.exe").c_str(), (m_installers + "/linked.exe").c_str()), 0);
  Reply good = ParseReply(Exchange(m_pService->Port(), {"GET /download/sbwin9x.exe HTTP/1.0\r\n\r\n"}));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.Header("Content-Length"), "12");
  EXPECT_EQ(good.body, "MZ installer");
  // Besides the ways out of the folder, plain and encoded, the list has a missing file, a name
  // with the wrong ending and a name that is nothing but the ending. All get the same 404, so the
  // reply does not tell whether a file exists elsewhere.
  for (const char* path : {"/download/..%2Fsecret.exe", "/download/../secret.exe", "/download/linked.exe",
                           "/download/missing.exe", "/download/sbwin9x.ex", "/download/.exe", "/download/%2e%2e.exe"}) {
    Reply refused = ParseReply(Exchange(m_pService->Port(), {std::string("GET ") + path + " HTTP/1.0\r\n\r\n"}));
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_EQ(refused.Header("Content-Type"), "text/html") << path;  // the client stores no HTML page
  }
}

class NamedServerTest : public sbServerTest::ServiceTest {
 protected:
  void Configure(sbServer::ServiceOptions& options) override {
    options.serverName = "skybin.example";
    options.serverIp = "192.0.2.7";
  }
};

TEST_F(NamedServerTest, SendsServerNameAndAddressWhenGiven) {
  // The configured server name takes the place of the request's host in the download address, so
  // the port 8080 is gone. The options left unset still give their lines, with the version 1.0, no
  // forced upgrade and an empty text, and the two server lines follow at the end.
  Reply reply = ParseReply(Exchange(
      m_pService->Port(),
      FormRequest("/cgi-bin/client/client_info.cgi",
                  "username=alice&client_type=sbwin9x/1.0&client_version=1.0&first_time=0", "127.0.0.1:8080")));
  EXPECT_EQ(reply.body,
            "client_version=1.0\nforce_upgrade=0\nclient_url=http://skybin.example/download/sbwin9x.exe\n"
            "client_text=\nserver_name=skybin.example\nserver_ip=192.0.2.7\n");
}

TEST_F(ServiceEndpointTest, DrippingClientsDoNotKeepOthersFromLoggingInAndListing) {
  // Fifty connections from five addresses (within each address's share) send a head a byte at a time.
  const std::string head = "POST /cgi-bin/client/login.cgi HTTP/1.0\r\nHost: x\r\n";
  std::vector<int> drippers;
  for (int i = 0; i < 50; ++i) {
    int fd = sbServerTest::ConnectFrom(m_pService->Port(), "127.0.0." + std::to_string(2 + i / 10), head.substr(0, 1));
    EXPECT_GE(fd, 0);
    if (fd >= 0) drippers.push_back(fd);
  }
  // Sends the byte at the given position on each open connection. Only positions 0 to 2 are ever
  // sent, so the heads remain unfinished and the connections stay occupied during the login and
  // the listing.
  auto drip = [&drippers, &head](size_t at) {
    for (int fd : drippers) send(fd, &head[at], 1, MSG_NOSIGNAL);
  };
  drip(1);
  std::string sst, sid;
  // The tokens of this login go into local variables; the listing below uses the fixture's earlier
  // session.
  EXPECT_TRUE(Login(kUser, kPassword, sst, sid));
  drip(2);
  ExpectDone(Post("explorer_user_data.cgi", "folder_current=/&single=1"), "listing beside the drippers");
  for (int fd : drippers) close(fd);
}

// A right password from the address that guesses, or for an account guessed at from it, from 127.0.0.1.
TEST_F(ServiceEndpointTest, FailedLoginsDelayTheGuessingAddressWithoutLockingOutTheUser) {
  ASSERT_EQ(m_pService->Service().AddAccount("bob", "bob-pass", sbServerTest::kQuota),
            sbServer::AccountStore::AddResult::kAdded);
  // Logs in from the fixture's own address and discards the tokens, leaving the session in the
  // members as it was.
  auto attempt = [this](const std::string& user, const std::string& password) {
    std::string sst, sid;
    return Login(user, password, sst, sid);
  };
  // Logs in from another address: true when the reply carries tokens.
  auto attemptFrom = [this](const std::string& source, const std::string& user, const std::string& password) {
    std::vector<std::string> request =
        FormRequest("/cgi-bin/client/login.cgi", "user=" + Encode(user) + "&pass=" + Encode(password));
    int fd = sbServerTest::ConnectFrom(m_pService->Port(), source, request[0] + request[1]);
    EXPECT_GE(fd, 0);
    Reply reply = ParseReply(sbServerTest::ReadAll(fd, 20));
    close(fd);
    EXPECT_EQ(reply.status, 302) << reply.raw;
    return reply.Header("Location").find("?sst=") != std::string::npos;
  };
  // Each guess waits out the delay of the one before, until the delay reaches its longest.
  for (int i = 0; i < 9; ++i) {
    // Nine wrong passwords, with the clock moved past the longest delay after each of the first
    // eight. Each guess is thus really examined and not merely turned away as delayed. After the
    // ninth the clock stands still, so its delay is in force for the checks that follow.
    EXPECT_FALSE(attempt(kUser, "wrong " + std::to_string(i)));
    if (i < 8) m_pService->AdvanceClock(31);
  }
  // While delayed, even the right password is refused (as a wrong one) from the guessing address, for the account
  // and for any other account; from another address the user logs in at once.
  EXPECT_FALSE(attempt(kUser, kPassword));
  // Bob has not failed once, so this refusal shows that the delay belongs to the address and not
  // just to the account.
  EXPECT_FALSE(attempt("bob", "bob-pass"));
  EXPECT_TRUE(attemptFrom("127.0.0.3", kUser, kPassword));
  // Ten wrong passwords for alice from 127.0.0.2 do not keep her out of 127.0.0.3 either.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(attemptFrom("127.0.0.2", kUser, "wrong"));
  // Logging in from a third address shows that failures made elsewhere against the account don't
  // shut its user out.
  EXPECT_TRUE(attemptFrom("127.0.0.3", kUser, kPassword));
  // The delay is capped: after it, both accounts log in again from the guessing address.
  m_pService->AdvanceClock(31);
  EXPECT_TRUE(attempt("bob", "bob-pass"));
  EXPECT_TRUE(attempt(kUser, kPassword));

  // The log names the account and the address of each failure, never the password.
  int failures = 0, delayed = 0;
  for (const std::string& line : m_pService->LogLines()) {
    // Every bad password in this test contains "wrong", so one search covers them all. The
    // service's own log wording must not use the word either.
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    if (line.find(" 127.0.0.1 POST /cgi-bin/client/login.cgi 302 login refused for \"alice\"") != std::string::npos)
      ++(line.find("delayed") == std::string::npos ? failures : delayed);
  }
  EXPECT_EQ(failures, 9);
  EXPECT_EQ(delayed, 1);
}

// Bytes of the plain files under folder, found by walking it (symbolic links neither counted nor followed).
uint64_t WalkedBytes(const std::string& folder) {
  uint64_t bytes = 0;
  // The iterator does not enter linked folders by default, but is_regular_file looks through a
  // link to its target. The separate is_symlink test is therefore needed to leave out links to
  // files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  return bytes;
}

class ServiceUsageTest : public sbServerTest::ServiceTest {
 protected:
  // The usage the service keeps (it must equal a walk of the account's folder), and the listing agrees.
  void ExpectUsageOfTheFiles(const std::string& what) {
    // The usage is kept per account id, so the id has to be looked up by name first.
    sbServer::Account account;
    ASSERT_TRUE(m_pService->Service().Accounts().FindAccount(kUser, account));
    uint64_t kept = 0;
    ASSERT_EQ(m_pService->Service().Files().Usage(account.id, kept), sbServer::FileResult::kOk) << what;
    uint64_t walked = WalkedBytes(m_pService->AccountDir());
    EXPECT_EQ(kept, walked) << what;
    std::string listing = ClientListing(Post("explorer_user_data.cgi", "folder_current=/&single=1").body);
    // Compares only the first line of the listing, the use in kB rounded up and the quota: 50
    // bytes give (50 + 999) / 1000 = 1, and an empty account gives 0.
    EXPECT_EQ(listing.substr(0, listing.find('\n')),
              std::to_string((walked + 999) / 1000) + "," + std::to_string(sbServerTest::kQuota / 1000))
        << what;
  }

  // Sends part of an upload and closes; returns once the service has logged the broken request.
  void BreakOffUpload(const std::string& name, size_t size) {
    // The count is taken before anything is sent, so the line for the broken request can't be
    // missed. Waiting for that line matters because the usage is compared right afterwards, and
    // the service handles the closed connection in its own time.
    size_t logged = m_pService->LogLines().size();
    std::vector<std::string> pieces = UploadRequest(m_sst, m_sid, "", name, std::string(size, 'p'));
    sbServerTest::SendAndClose(m_pService->Port(), {pieces[0], pieces[1].substr(0, size / 2)});
    for (int i = 0; i < 200 && m_pService->LogLines().size() == logged; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

TEST_F(ServiceUsageTest, UsageFollowsEveryChangeOfTheStoredBytes) {
  // Files put there before the service first needs the usage are counted once.
  WriteHostFile(HostFile("before.bin"), std::string(1234, 'b'));
  ASSERT_EQ(mkdir(HostFile("old").c_str(), 0700), 0);
  WriteHostFile(HostFile("old/inner"), std::string(321, 'i'));
  ASSERT_EQ(symlink("/etc/hostname", HostFile("old/link").c_str()), 0);
  // This first request for the usage makes the service count the files: 1234 + 321 = 1555 bytes,
  // without the link. From here on changes go through the service, since a file written directly
  // to the disk would not be in the kept figure.
  ExpectUsageOfTheFiles("counted");

  struct Case {
    const char* what;
    // Stored as a function so that the request is sent when the loop reaches the case. A Reply
    // stored in the table would have sent all requests while the table was being built, before any
    // check of the usage.
    std::function<Reply()> operation;
    const sbProtocol::Refusal* refusal;  // null: done
  };
  // The sequence, starting at 1555 bytes: a.txt and docs/b bring 5055, the larger a.txt 8055, the
  // smaller 4065. Renaming before.bin over a.txt frees 10, giving 4055; docs/a.txt adds 700, which
  // the move over it frees again. Deleting docs/c leaves 1555, kept makes 1605, and deleting docs
  // leaves 50.
  const Case cases[] = {
      {"mkdir", [&] { return Post("folder_create.cgi", "sFolderCurrent=&sFolderNew=/docs"); }, nullptr},
      {"new file", [&] { return Upload("", "a.txt", std::string(1000, 'a')); }, nullptr},
      {"new file in a folder", [&] { return Upload("/docs/", "b", std::string(2500, 'b')); }, nullptr},
      {"empty file", [&] { return Upload("/docs/", "empty", ""); }, nullptr},
      {"replaced by a larger file", [&] { return Upload("", "a.txt", std::string(4000, 'A')); }, nullptr},
      {"replaced by a smaller file", [&] { return Upload("", "a.txt", std::string(10, 's')); }, nullptr},
      {"over the quota", [&] { return Upload("", "huge", std::string(sbServerTest::kQuota, 'h')); },
       &sbProtocol::kQuotaExceeded},
      {"onto a folder", [&] { return Upload("", "docs", "x"); }, &sbProtocol::kExists},
      {"rename", [&] { return Post("selected_rename.cgi", "sFolderCurrent=docs&sItemCurrent=docs/b&sItemNew=c"); },
       nullptr},
      {"rename a file over a file",
       [&] { return Post("selected_rename.cgi", "sFolderCurrent=before.bin&sItemCurrent=before.bin&sItemNew=a.txt"); },
       nullptr},
      {"rename over a folder",
       [&] { return Post("selected_rename.cgi", "sFolderCurrent=a.txt&sItemCurrent=a.txt&sItemNew=docs"); },
       &sbProtocol::kExists},
      {"file for a move", [&] { return Upload("/docs/", "a.txt", std::string(700, 'd')); }, nullptr},
      {"move a file over a file",
       [&] { return Post("buffer_paste.cgi", "type=move&sFolderCurrent=&sItemCurrent=a.txt&sFolderNew=/docs/"); },
       nullptr},
      {"move a folder",
       [&] { return Post("buffer_paste.cgi", "type=move&sFolderCurrent=&sItemCurrent=old&sFolderNew=/docs/"); },
       nullptr},
      {"delete a file", [&] { return Post("selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/docs/c"); }, nullptr},
      {"delete a missing file", [&] { return Post("selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/docs/c"); },
       &sbProtocol::kNotFound},
      {"file for a delete", [&] { return Upload("", "kept", std::string(50, 'k')); }, nullptr},
      {"delete a folder with contents",
       [&] { return Post("selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/docs"); }, nullptr},
  };
  for (const Case& c : cases) {
    Reply reply = c.operation();
    if (c.refusal)
      ExpectRefusal(reply, *c.refusal, c.what);
    else
      ExpectDone(reply, c.what);
    // Checked after refused operations as well, because a reservation not given back or a change
    // counted too early would show there first.
    ExpectUsageOfTheFiles(c.what);
  }
  EXPECT_EQ(WalkedBytes(m_pService->AccountDir()), 50u);  // only "kept" is left

  // Uploads broken off, new or replacing, change nothing.
  BreakOffUpload("broken", 100000);
  ExpectUsageOfTheFiles("broken off");
  // The replaced file exists this time: its 50 bytes must neither be lost nor subtracted from the
  // usage. With 100000 bytes the upload is within the quota, so it ends by breaking off and not by
  // a quota refusal.
  BreakOffUpload("kept", 100000);
  ExpectUsageOfTheFiles("broken off replacement");
}

TEST_F(ServiceUsageTest, ConcurrentUploadsAndDeletesKeepTheUsageExact) {
  // Makes the service count the still empty account before the threads start, so that the final
  // figure results from the concurrent changes and not from a fresh walk.
  ExpectUsageOfTheFiles("empty");
  // Four clients each upload over the same four names (each upload replacing another client's file), then delete
  // them, all at once.
  std::vector<std::thread> clients;
  for (int client = 0; client < 4; ++client) {
    // The client number is captured by value, because the loop variable changes while the threads
    // run. The sizes, 100 to 404 bytes, differ for each client and round, so a replacement that
    // subtracts the wrong old size leaves a lasting difference.
    clients.emplace_back([this, client] {
      for (int round = 0; round < 5; ++round)
        for (int name = 0; name < 4; ++name)
          Upload("", "f" + std::to_string(name), std::string(100 * (client + 1) + round, 'x'));
      Post("selected_delete.cgi", "sFolderCurrent=&sItemCurrent=/f" + std::to_string(client));
    });
  }
  // Which files remain depends on timing: a name may be uploaded again by one client after another
  // has deleted it. The replies are therefore not checked, and once all threads have ended the
  // only requirement is that the kept usage equals the bytes on disk.
  for (std::thread& client : clients) client.join();
  ExpectUsageOfTheFiles("after the clients");
}

}  // namespace
