// The real client engine against the real service on loopback: sessions, listings through the listing parser,
// transfers large and empty, item operations, refusals, client information and installer download, hostile
// paths and two clients at once. Threading: each test drives its engines from its own thread(s); the service
// answers on its pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "platform/files.h"
#include "platform/wintime.h"
#include "sbEngine/sbHttpEngine.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngine/sbXmlParser.h"
#include "skybin_test/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using sbServerTest::kPassword;
using sbServerTest::kUser;
using sbServerTest::TestService;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

// Drives sbHttpEngine over loopback HTTP against a service that SetUp starts anew for each test,
// and compares what the client reports with what lies on disk at both ends. Client files have two
// names: Dos() gives the path the engine sees and Host() the same file for the test's own reads
// and writes. Listings pass from HTTP_Explore through sbXmlParser into a record file, which List()
// reads back and Names() reduces to names. An engine has to log in before it works on items, since
// the session tokens it holds identify the account.
constexpr const char* kBigUser = "bob";
// Holds '&', '=', '+' and '%', which have a meaning in form encoding, so a slip in encoding or
// decoding changes the password and the login fails.
constexpr const char* kBigPassword = "b0b&=+%pw";
// Room for the multi-megabyte transfers. The quota test uses the fixture's other user, whose quota
// it exceeds with a single file.
constexpr uint64_t kBigQuota = 400ull * 1000 * 1000;

// Deterministic content of a given size; seed tells files apart.
std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The state must not be zero, because the shifts and XORs below would then yield zeros for ever.
  // The small seeds used in this file keep it non-zero.
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < size; ++i) {
    // One xorshift step per byte, of which the low eight bits are kept. The same size and seed
    // give the same bytes, so a test can rebuild or compare content without storing it elsewhere.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Counts progress notifications and remembers the last.
struct Progress {
  int count = 0;
  uint32_t lastDone = 0;
  bool monotonic = true;
  // The function is static to serve as a plain callback, so the Progress object travels in
  // context. SetCallback must be given that object's address.
  static int Callback(void* context, _sb_notification_* n) {
    Progress* self = static_cast<Progress*>(context);
    // Equal counts are allowed; only a step backwards clears the flag, and nothing sets it again.
    if (n->m_dwBytesDone < self->lastDone) self->monotonic = false;
    self->lastDone = n->m_dwBytesDone;
    ++self->count;
    // Returning 1 lets the transfer go on. The Stopper callback further down returns 0 to break
    // one off.
    return 1;
  }
};

// The records of a listing file.
std::vector<sbListingRecord> ReadRecords(const std::string& hostPath) {
  std::string bytes = ReadHostFile(hostPath);
  // The division drops an incomplete record at the end of the file.
  std::vector<sbListingRecord> records(bytes.size() / sizeof(sbListingRecord));
  // The bytes are copied because a string's buffer need not be aligned for the record type. An
  // empty file skips the copy and gives an empty vector.
  if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(sbListingRecord));
  return records;
}

class EndToEndTest : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // This is the host folder behind C:\sbcache. It must exist before a test writes its source
    // files or the engine stores a download there.
    fs::create_directories(HostPath("drive_c/sbcache"));
    m_installers = m_installerDir.path();
    sbServer::ServiceOptions options;
    options.installerDir = m_installers;
    // ClientInformationAndInstallerDownload reads these options back through the engine, with
    // "2.5" split into major 2 and minor 5, so change both places together.
    options.clientVersion = "2.5";
    options.forceUpgrade = 1;
    options.clientText = "Faster transfers";
    m_pService = std::make_unique<TestService>(options);
    ASSERT_TRUE(m_pService->Ok()) << m_pService->Error();
    ASSERT_EQ(m_pService->Service().AddAccount(kBigUser, kBigPassword, kBigQuota),
              sbServer::AccountStore::AddResult::kAdded);
    // Needs the running service, because the port is known only from it.
    Point(engine);
  }
  void TearDown() override {
    // Stops the service while the temporary root still exists; the base class takes its turn
    // afterwards.
    m_pService.reset();
    TempRootTest::TearDown();
  }

  // Any further engine a test creates needs this call before its first request, as only the
  // fixture's own engine is pointed at the service in SetUp.
  void Point(sbHttpEngine& e) {
    e.SetServerUrl(("127.0.0.1:" + std::to_string(m_pService->Port())).c_str());
    e.SetLineTimeout(30);
  }
  std::string Dos(const std::string& name) const { return "C:\\sbcache\\" + name; }
  std::string Host(const std::string& name) const { return HostPath("drive_c/sbcache/" + name); }
  // Host path of an item in an account's folder on the service.
  std::string ServiceFile(const std::string& user, const std::string& relative) {
    // The folder is named after the account's id, not its user name. For id 2 and "docs/f.txt" the
    // result ends in "/files/2/docs/f.txt". The user has to exist, since the lookup supplies the
    // id.
    sbServer::Account account;
    m_pService->Service().Accounts().FindAccount(user, account);
    return m_pService->Root() + "/files/" + std::to_string(account.id) + (relative.empty() ? "" : "/" + relative);
  }
  // Lists folder into root.<tag>.txt and parses it; the records of the listing file.
  std::vector<sbListingRecord> List(sbHttpEngine& e, const char* folder, sbXmlParser& parser, int& result) {
    // The file names are fixed, so each call overwrites the listing before it and two threads must
    // not call List() at once. The parser derives root.list.tsd, which is read below, and
    // root.list.ls, which the listing test reads as text.
    result = e.HTTP_Explore(folder, Dos("root.list.txt").c_str());
    if (result != 0) return {};
    if (parser.XML_ParseFile(Dos("root.list.txt").c_str()) != SB_PARSE_OK) {
      // A code of its own keeps a listing that arrived but could not be parsed apart from a failed
      // request.
      result = -100;
      return {};
    }
    return ReadRecords(Host("root.list.tsd"));
  }
  std::vector<std::string> Names(sbHttpEngine& e, const char* folder) {
    sbXmlParser parser;
    int result = 0;
    std::vector<std::string> names;
    for (const sbListingRecord& record : List(e, folder, parser, result)) names.push_back(record.m_szName);
    // A failed listing adds an entry that no expected list contains. Without it, a failure would
    // look the same as an empty folder.
    if (result != 0) names.push_back("<error " + std::to_string(result) + ">");
    return names;
  }

  skybin_test::TempDir m_installerDir;
  std::string m_installers;
  std::unique_ptr<TestService> m_pService;
  sbHttpEngine engine{"sbwin9x"};
};

TEST_F(EndToEndTest, LoginAndLogout) {
  EXPECT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  // The tokens are copied into strings because logging out clears the engine's own, and the test
  // presents them once more afterwards.
  std::string sst = engine.GetSST();
  std::string sid = engine.GetSID();
  EXPECT_GE(sst.size(), 16u);
  EXPECT_GE(sid.size(), 16u);
  EXPECT_EQ(Names(engine, "/"), std::vector<std::string>{});
  EXPECT_EQ(engine.HTTP_Logout(), 0);
  EXPECT_STREQ(engine.GetSST(), "");
  // The ended session is refused with the no-session code and its text.
  engine.SetSST(sst.c_str());
  engine.SetSID(sid.c_str());
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), sbProtocol::kNoSession.status);
  EXPECT_STREQ(engine.GetErrorText(), sbProtocol::kNoSession.text);
  // A refusal must not leave its reply behind as if it were a listing.
  EXPECT_FALSE(HostFileExists(Host("root.txt")));
}

TEST_F(EndToEndTest, RefusedLogins) {
  struct Case {
    const char* user;
    const char* password;
  };
  // A password cut at one of its special characters, or taken with '+' as a space, must not pass.
  const Case cases[] = {{kUser, "pa"},
                        {kUser, "pa&ss"},
                        {kUser, "pa&ss=w%rd 1"},
                        {kUser, "pa&ss=w%rd  1"},
                        {kUser, ""},
                        {"nobody", kPassword},
                        {"", ""},
                        {kBigUser, "b0b"},
                        {kBigUser, "b0b&=+"},
                        {kBigUser, kPassword}};
  for (const Case& c : cases) {
    m_pService->AdvanceClock(31);  // past the delay of earlier failures, so each password is checked
    // A new engine for each case, so no token or error text from the previous attempt can
    // influence the checks.
    sbHttpEngine e("sbwin9x");
    Point(e);
    // An unknown user and a wrong password get the same code and text, so the reply does not tell
    // which of the two was wrong.
    EXPECT_EQ(e.HTTP_Login(c.user, c.password), 3) << c.user << " / " << c.password;
    EXPECT_STREQ(e.GetSST(), "");
    EXPECT_STREQ(e.GetErrorText(), SB_TEXT_LOGIN_FAILED);
  }
  // The last case in the loop failed as well, so its delay has to pass before the correct login is
  // tried.
  m_pService->AdvanceClock(31);
  // Passwords holding '&', '=', '+', '%' and a space arrive as typed.
  EXPECT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  sbHttpEngine other("sbwin9x");
  Point(other);
  EXPECT_EQ(other.HTTP_Login(kBigUser, kBigPassword), 0);
}

TEST_F(EndToEndTest, AnExpiredOrUnknownSessionGetsTheNoSessionCodeThenANewLoginWorks) {
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  ASSERT_EQ(engine.HTTP_MkDir("/kept"), 0);
  // Two days without a request is past the one-day idle limit of a session.
  m_pService->AdvanceClock(2 * 24 * 3600);
  EXPECT_EQ(engine.HTTP_Explore("/", Dos("root.txt").c_str()), sbProtocol::kNoSession.status);
  EXPECT_STREQ(engine.GetErrorText(), sbProtocol::kNoSession.text);
  EXPECT_EQ(engine.HTTP_MkDir("/other"), sbProtocol::kNoSession.status);
  // An upload with a dead session is refused too, and stores nothing.
  WriteHostFile(Host("up.bin"), "data");
  EXPECT_EQ(engine.HTTP_PutFile(Dos("up.bin").c_str(), "/up.bin", 4), sbProtocol::kNoSession.status);
  EXPECT_FALSE(HostFileExists(ServiceFile(kUser, "up.bin")));

  // This token has the right form but was never issued. The item asked for is a folder, which
  // would give kNotFound in a valid session, so the code below also shows that the session is
  // checked first.
  engine.SetSST("00112233445566778899aabbccddeeff");
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.kept").c_str(), "/kept", 0), sbProtocol::kNoSession.status);

  // The client's answer: forget the tokens and log in again.
  engine.SetSST("");
  engine.SetSID("");
  EXPECT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  // The folder made before expiry is still there, and "/other", asked for with the dead session,
  // was not created.
  EXPECT_EQ(Names(engine, "/"), std::vector<std::string>{"kept"});
  EXPECT_EQ(engine.HTTP_PutFile(Dos("up.bin").c_str(), "/up.bin", 4), 0);
  EXPECT_EQ(ReadHostFile(ServiceFile(kUser, "up.bin")), "data");
}

TEST_F(EndToEndTest, ListingCarriesQuotaFoldersFilesDatesAndSizes) {
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  // Items made on the service's side, with known times (UTC, even seconds: the listing keeps two-second steps).
  const std::string top = ServiceFile(kUser, "");
  // The items are written straight to disk before the first listing, so the listing has to find
  // them and their sizes without any upload having announced them.
  fs::create_directories(top + "/docs/deep");
  WriteHostFile(top + "/zeta.txt", std::string(1500, 'z'));
  WriteHostFile(top + "/alpha.bin", "");
  WriteHostFile(top + "/docs/Plan 2000.doc", std::string(12345, 'p'));
  WriteHostFile(top + "/docs/deep/x.y.z", "xyz");
  // 22 Nov 1999 10:30:00 UTC.
  const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(943266600)));
  fs::last_write_time(top + "/zeta.txt", when);
  // The folder's time is set after its contents are made, because adding an entry to a directory
  // updates its modification time.
  fs::last_write_time(top + "/docs", when);
  // Names outside the accepted table never reach the client.
  WriteHostFile(top + "/bad,name", "1");
  WriteHostFile(top + "/bad|name", "1");
  WriteHostFile(top + "/bad\\name", "1");
  // The link must not be listed either, which is why three records are expected although the
  // folder holds seven entries.
  fs::create_symlink("/etc", top + "/link");

  sbXmlParser parser;
  int result = 0;
  std::vector<sbListingRecord> records = List(engine, "/", parser, result);
  ASSERT_EQ(result, 0);
  // Usage rounds up to whole thousands, the quota down.
  const uint64_t used = 1500 + 12345 + 3 + 3;
  // The sum is 1500 + 12345 + 3 for the named files and 3 for the one-byte files with refused
  // names, 13851 in all, reported as 14000. Files hidden from the listing therefore still count
  // towards usage.
  EXPECT_EQ(parser.GetQuotaUsed(), (used + 999) / 1000 * 1000);
  EXPECT_EQ(parser.GetQuotaTotal(), sbServerTest::kQuota / 1000 * 1000);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_STREQ(records[0].m_szName, "docs");  // folders first, then files, each by name
  EXPECT_STREQ(records[1].m_szName, "alpha.bin");
  EXPECT_STREQ(records[2].m_szName, "zeta.txt");
  FILETIME expected{0, 0};
  // A DOS date packs years since 1980, month and day as 19 * 512 + 11 * 32 + 22 = 10102. The time
  // packs hours, minutes and two-second steps as 10 * 2048 + 30 * 32 = 21440, with zero seconds.
  ASSERT_TRUE(DosDateTimeToFileTime(static_cast<WORD>((1999 - 1980) * 512 + 11 * 32 + 22),
                                    static_cast<WORD>(10 * 2048 + 30 * 32), &expected));
  for (const sbListingRecord& record : records) {
    // The check macros take their arguments by reference; the unary plus hands them a promoted
    // copy instead of the record's own field.
    EXPECT_EQ(+record.m_wLength, SB_LISTING_RECORD_SIZE);
    bool folder = std::strcmp(record.m_szName, "docs") == 0;
    EXPECT_EQ(+record.m_dwAttributes, folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) << record.m_szName;
  }
  EXPECT_EQ(+records[0].m_dwSizeLow, 0u);
  EXPECT_EQ(+records[1].m_dwSizeLow, 0u);
  EXPECT_EQ(+records[2].m_dwSizeLow, 1500u);
  EXPECT_EQ(+records[2].m_dwSizeHigh, 0u);
  // These are the two items whose times were set above. alpha.bin keeps the moment of its
  // creation, so there is no fixed value to compare it with.
  for (const sbListingRecord* record : {&records[0], &records[2]}) {
    EXPECT_EQ(+record->m_ftLastWrite[0], expected.dwLowDateTime) << record->m_szName;
    EXPECT_EQ(+record->m_ftLastWrite[1], expected.dwHighDateTime) << record->m_szName;
    EXPECT_EQ(+record->m_ftCreation[0], expected.dwLowDateTime) << record->m_szName;
  }
  std::string text = ReadHostFile(Host("root.list.ls"));
  EXPECT_NE(text.find("-rwx------ owner group 1500 22 Nov 1999 10:30:00 zeta.txt\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("drwx------ owner group 0 22 Nov 1999 10:30:00 docs\r\n"), std::string::npos) << text;

  // A subfolder, named with or without the slashes around it.
  for (const char* folder : {"/docs", "/docs/", "docs"}) {
    std::vector<sbListingRecord> inner = List(engine, folder, parser, result);
    ASSERT_EQ(result, 0) << folder;
    ASSERT_EQ(inner.size(), 2u) << folder;
    EXPECT_STREQ(inner[0].m_szName, "deep");
    // In byte order 'P' comes before 'd', so "deep" stands first only because folders precede
    // files.
    EXPECT_STREQ(inner[1].m_szName, "Plan 2000.doc");
    EXPECT_EQ(+inner[1].m_dwSizeLow, 12345u);
  }
}

TEST_F(EndToEndTest, LargeAndEmptyFilesBothWays) {
  ASSERT_EQ(engine.HTTP_Login(kBigUser, kBigPassword), 0);
  // 24 << 20 is 25165824 bytes, enough for the transfer to report progress more than once.
  const size_t size = 24u << 20;
  const std::string content = Pattern(size, 1);
  WriteHostFile(Host("big.bin"), content);
  WriteHostFile(Host("empty.bin"), "");
  Progress up;
  engine.SetCallback(&up, Progress::Callback);
  ASSERT_EQ(engine.HTTP_PutFile(Dos("big.bin").c_str(), "/big.bin", size), 0);
  EXPECT_GT(up.count, 1);
  EXPECT_TRUE(up.monotonic);
  EXPECT_EQ(up.lastDone, size);
  EXPECT_EQ(fs::file_size(ServiceFile(kBigUser, "big.bin")), size);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 24 MiB strings on a mismatch.
  EXPECT_TRUE(ReadHostFile(ServiceFile(kBigUser, "big.bin")) == content);
  ASSERT_EQ(engine.HTTP_PutFile(Dos("empty.bin").c_str(), "/empty.bin", 0), 0);
  EXPECT_TRUE(HostFileExists(ServiceFile(kBigUser, "empty.bin")));
  EXPECT_EQ(fs::file_size(ServiceFile(kBigUser, "empty.bin")), 0u);

  Progress down;
  // The download gets a new Progress. The old one ended at the full size, so its first small count
  // would look like a step backwards.
  engine.SetCallback(&down, Progress::Callback);
  ASSERT_EQ(engine.HTTP_GetFile(Dos("root.big.bin").c_str(), "/big.bin", size), 0);
  EXPECT_GT(down.count, 1);
  EXPECT_EQ(down.lastDone, size);
  EXPECT_TRUE(ReadHostFile(Host("root.big.bin")) == content);
  // The name with a leading "~" belongs to a download in progress and must be gone once the file
  // is in place.
  EXPECT_FALSE(HostFileExists(Host("~root.big.bin")));
  // With an older copy present, a download that writes nothing cannot pass; the empty file has to
  // replace the old content.
  WriteHostFile(Host("root.empty.bin"), "an older copy");
  ASSERT_EQ(engine.HTTP_GetFile(Dos("root.empty.bin").c_str(), "/empty.bin", 0), 0);
  EXPECT_TRUE(HostFileExists(Host("root.empty.bin")));
  EXPECT_EQ(ReadHostFile(Host("root.empty.bin")), "");

  // Replacing the large file with a smaller one keeps the account's usage right.
  WriteHostFile(Host("small.bin"), "small");
  ASSERT_EQ(engine.HTTP_PutFile(Dos("small.bin").c_str(), "/big.bin", 5), 0);
  sbXmlParser parser;
  int result = 0;
  List(engine, "/", parser, result);
  ASSERT_EQ(result, 0);
  // Five bytes and an empty file round up to 1000. Had the replaced 24 MiB still been counted,
  // this would be 25166000.
  EXPECT_EQ(parser.GetQuotaUsed(), 1000u);
}

TEST_F(EndToEndTest, FolderAndItemOperations) {
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  WriteHostFile(Host("a.txt"), "A");
  WriteHostFile(Host("b.txt"), "BB");
  ASSERT_EQ(engine.HTTP_MkDir("/docs"), 0);
  ASSERT_EQ(engine.HTTP_MkDir("/docs/old"), 0);
  // Parents are made first, because MkDir refuses a folder whose parent is missing.
  ASSERT_EQ(engine.HTTP_MkDir("/docs/old/older"), 0);
  ASSERT_EQ(engine.HTTP_PutFile(Dos("a.txt").c_str(), "/docs/a.txt", 1), 0);
  ASSERT_EQ(engine.HTTP_PutFile(Dos("b.txt").c_str(), "/docs/old/older/b.txt", 2), 0);
  ASSERT_EQ(engine.HTTP_PutFile(Dos("b.txt").c_str(), "/b.txt", 2), 0);
  EXPECT_EQ(Names(engine, "/docs"), (std::vector<std::string>{"old", "a.txt"}));

  // Rename a file, then a folder; a rename onto an existing file replaces it.
  EXPECT_EQ(engine.HTTP_Rename("/docs/a.txt", "/docs/renamed.txt"), 0);
  EXPECT_EQ(engine.HTTP_Rename("/docs/old", "/docs/archive"), 0);
  EXPECT_EQ(Names(engine, "/docs"), (std::vector<std::string>{"archive", "renamed.txt"}));
  EXPECT_EQ(ReadHostFile(ServiceFile(kUser, "docs/archive/older/b.txt")), "BB");
  // The target is an existing folder, so the rename is refused and the file keeps its place and
  // content.
  EXPECT_EQ(engine.HTTP_Rename("/b.txt", "/docs"), sbProtocol::kExists.status);
  EXPECT_EQ(ReadHostFile(ServiceFile(kUser, "b.txt")), "BB");

  // Move a file and a folder tree; a move onto an existing file replaces it, onto a folder is refused.
  EXPECT_EQ(engine.HTTP_Move("/docs/renamed.txt", "/"), 0);
  EXPECT_EQ(ReadHostFile(ServiceFile(kUser, "renamed.txt")), "A");
  // Move takes the destination folder as its second argument and the item keeps its own name,
  // whereas Rename takes the complete new path.
  EXPECT_EQ(engine.HTTP_Move("/docs/archive", "/"), 0);
  EXPECT_EQ(Names(engine, "/"), (std::vector<std::string>{"archive", "docs", "b.txt", "renamed.txt"}));
  EXPECT_EQ(Names(engine, "/docs"), std::vector<std::string>{});
  EXPECT_EQ(ReadHostFile(ServiceFile(kUser, "archive/older/b.txt")), "BB");
  // This file holds "A" while "/b.txt" still holds "BB", so reading "A" after the move proves that
  // the target was replaced.
  ASSERT_EQ(engine.HTTP_PutFile(Dos("a.txt").c_str(), "/docs/b.txt", 1), 0);
  EXPECT_EQ(engine.HTTP_Move("/docs/b.txt", "/"), 0);
  EXPECT_EQ(ReadHostFile(ServiceFile(kUser, "b.txt")), "A");
  // Creates a folder of the same name at the destination, so the next move would have to merge or
  // replace a tree and is refused.
  EXPECT_EQ(engine.HTTP_MkDir("/docs/archive"), 0);
  EXPECT_EQ(engine.HTTP_Move("/archive", "/docs"), sbProtocol::kExists.status);
  // A folder cannot be moved into its own subtree, since it would end up inside itself.
  EXPECT_EQ(engine.HTTP_Move("/archive", "/archive/older"), sbProtocol::kBadRequest.status);

  // Delete a file and a folder tree.
  EXPECT_EQ(engine.HTTP_Delete("/renamed.txt"), 0);
  EXPECT_EQ(engine.HTTP_Delete("/archive"), 0);
  EXPECT_FALSE(fs::exists(ServiceFile(kUser, "archive")));
  EXPECT_EQ(Names(engine, "/"), (std::vector<std::string>{"docs", "b.txt"}));
  // "/docs" still holds the empty "archive" folder made above, so this too deletes a folder that
  // has contents.
  EXPECT_EQ(engine.HTTP_Delete("/docs"), 0);
  EXPECT_EQ(Names(engine, "/"), (std::vector<std::string>{"b.txt"}));
}

TEST_F(EndToEndTest, AcceptedNamesWithSpecialCharactersTravelIntact) {
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  WriteHostFile(Host("c.bin"), "content");
  // Characters that mean something in a form, a URL, a multipart header or the listing's escapes.
  const char* const names[] = {"a&b=c+d%e f.txt",
                               "100%25.txt",
                               "#hash;semi'quote.txt",
                               "\xC3\xBC"
                               "ber \xE2\x82\xAC.doc",
                               "~tilde",
                               "(paren) [bracket] {brace}",
                               "dots...",
                               "x.tsd",
                               " lead space.txt"};
  // Each round takes one name through upload, listing, download, move, rename and delete. It ends
  // with an empty top folder, which the next round relies on when it expects exactly one entry.
  for (const char* name : names) {
    const std::string path = std::string("/") + name;
    // The folder carries the special characters as well, so they are tested in the middle of a
    // path and not just at its end.
    const std::string folder = std::string("/dir ") + name;
    EXPECT_EQ(engine.HTTP_PutFile(Dos("c.bin").c_str(), path.c_str(), 7), 0) << name;
    EXPECT_EQ(ReadHostFile(ServiceFile(kUser, name)), "content") << name;
    EXPECT_EQ(Names(engine, "/"), std::vector<std::string>{name}) << name;
    EXPECT_EQ(engine.HTTP_GetFile(Dos("root.c").c_str(), path.c_str(), 7), 0) << name;
    EXPECT_EQ(ReadHostFile(Host("root.c")), "content") << name;
    EXPECT_EQ(engine.HTTP_MkDir(folder.c_str()), 0) << name;
    EXPECT_EQ(engine.HTTP_Move(path.c_str(), folder.c_str()), 0) << name;
    EXPECT_EQ(Names(engine, folder.c_str()), std::vector<std::string>{name}) << name;
    EXPECT_EQ(engine.HTTP_Rename((folder + "/" + name).c_str(), (folder + "/" + name + "2").c_str()), 0) << name;
    EXPECT_EQ(Names(engine, folder.c_str()), std::vector<std::string>{std::string(name) + "2"}) << name;
    // The renamed file is still inside, so this removes the whole folder and restores the empty
    // start.
    EXPECT_EQ(engine.HTTP_Delete(folder.c_str()), 0) << name;
    EXPECT_EQ(Names(engine, "/"), std::vector<std::string>{}) << name;
  }
}

TEST_F(EndToEndTest, RefusalsCarryTheirCodesAndTexts) {
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  ASSERT_EQ(engine.HTTP_MkDir("/docs"), 0);
  WriteHostFile(Host("small.bin"), "1234");
  // One byte more than the whole quota, so the upload cannot fit whatever else is stored.
  WriteHostFile(Host("huge.bin"), std::string(sbServerTest::kQuota + 1, 'q'));
  ASSERT_EQ(engine.HTTP_PutFile(Dos("small.bin").c_str(), "/docs/f.txt", 4), 0);
  struct Case {
    const char* what;
    // The call is stored and runs later in the loop. As all rows are refused, none changes the
    // items the next ones depend on, and their order does not matter.
    std::function<int()> operation;
    sbProtocol::Refusal refusal;
  };
  const Case cases[] = {
      {"download of a missing file", [&] { return engine.HTTP_GetFile(Dos("root.m").c_str(), "/missing", 0); },
       sbProtocol::kNotFound},
      {"download of a folder", [&] { return engine.HTTP_GetFile(Dos("root.m").c_str(), "/docs", 0); },
       sbProtocol::kNotFound},
      {"listing of a missing folder", [&] { return engine.HTTP_Explore("/nowhere", Dos("root.m").c_str()); },
       sbProtocol::kNotFound},
      {"folder in a missing folder", [&] { return engine.HTTP_MkDir("/nowhere/x"); }, sbProtocol::kNotFound},
      {"listing of a file", [&] { return engine.HTTP_Explore("/docs/f.txt", Dos("root.m").c_str()); },
       sbProtocol::kNotFound},
      {"folder under a file", [&] { return engine.HTTP_MkDir("/docs/f.txt/x"); }, sbProtocol::kNotFound},
      {"existing folder", [&] { return engine.HTTP_MkDir("/docs"); }, sbProtocol::kExists},
      {"folder over a file", [&] { return engine.HTTP_MkDir("/docs/f.txt"); }, sbProtocol::kExists},
      {"upload over a folder", [&] { return engine.HTTP_PutFile(Dos("small.bin").c_str(), "/docs", 4); },
       sbProtocol::kExists},
      {"upload into a missing folder", [&] { return engine.HTTP_PutFile(Dos("small.bin").c_str(), "/nowhere/f", 4); },
       sbProtocol::kNotFound},
      {"upload past the quota",
       [&] { return engine.HTTP_PutFile(Dos("huge.bin").c_str(), "/huge.bin", sbServerTest::kQuota + 1); },
       sbProtocol::kQuotaExceeded},
      {"delete of a missing item", [&] { return engine.HTTP_Delete("/docs/none"); }, sbProtocol::kNotFound},
      {"delete of the top folder", [&] { return engine.HTTP_Delete("/"); }, sbProtocol::kBadRequest},
      {"rename of a missing item", [&] { return engine.HTTP_Rename("/none", "/other"); }, sbProtocol::kNotFound},
      {"rename to a bad name", [&] { return engine.HTTP_Rename("/docs/f.txt", "/docs/a:b"); }, sbProtocol::kBadName},
      {"rename to ..", [&] { return engine.HTTP_Rename("/docs/f.txt", ".."); }, sbProtocol::kBadName},
      {"move into a missing folder", [&] { return engine.HTTP_Move("/docs/f.txt", "/nowhere"); },
       sbProtocol::kNotFound},
      {"folder with a bad name", [&] { return engine.HTTP_MkDir("/a*b"); }, sbProtocol::kBadName},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.operation(), c.refusal.status) << c.what;
    // The text must be read before the next operation, because the engine holds the one that
    // belongs to its latest refusal.
    EXPECT_STREQ(engine.GetErrorText(), c.refusal.text) << c.what;
  }
  // The refused downloads and listings all name root.m as their target, so one check after the
  // loop covers them, and the next one covers the temporary name.
  EXPECT_FALSE(HostFileExists(Host("root.m")));
  EXPECT_FALSE(HostFileExists(Host("~root.m")));
  EXPECT_FALSE(fs::exists(ServiceFile(kUser, "huge.bin")));
  EXPECT_EQ(ReadHostFile(ServiceFile(kUser, "docs/f.txt")), "1234");
}

TEST_F(EndToEndTest, HostilePathsNeverLeaveTheAccount) {
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  WriteHostFile(Host("small.bin"), "evil");
  // The file lies beside the account folders, exactly where "/../outside.txt" would lead if the
  // service followed it.
  const std::string outside = m_pService->Root() + "/files/outside.txt";
  WriteHostFile(outside, "secret");
  // The link points at the service's root, so following it would expose the database and allow
  // writing next to it.
  fs::create_symlink(m_pService->Root(), ServiceFile(kUser, "escape"));
  const char* const paths[] = {"/../outside.txt",
                               "/..",
                               "../../skybin.db",
                               "/a/../../outside.txt",
                               "/./x",
                               "/a\\..\\b",
                               "/x:y",
                               "/a*",
                               "/q?",
                               "/\"q\"",
                               "/<a>",
                               "/a|b",
                               "/a,b",
                               "/tab\there",
                               "/nl\nx"};
  // Each path must fail as a bad name in all six operations. A kNotFound here would mean that the
  // service had looked for the item before judging its path.
  for (const char* path : paths) {
    EXPECT_EQ(engine.HTTP_GetFile(Dos("root.h").c_str(), path, 0), sbProtocol::kBadName.status) << path;
    EXPECT_EQ(engine.HTTP_MkDir(path), sbProtocol::kBadName.status) << path;
    EXPECT_EQ(engine.HTTP_Delete(path), sbProtocol::kBadName.status) << path;
    EXPECT_EQ(engine.HTTP_Explore(path, Dos("root.h.txt").c_str()), sbProtocol::kBadName.status) << path;
    EXPECT_EQ(engine.HTTP_PutFile(Dos("small.bin").c_str(), path, 4), sbProtocol::kBadName.status) << path;
    // "/small" does not exist, so getting kBadName shows that the destination's form is checked
    // before the source is looked up.
    EXPECT_EQ(engine.HTTP_Move("/small", path), sbProtocol::kBadName.status) << path;
  }
  // A symbolic link inside the account leads nowhere.
  EXPECT_NE(engine.HTTP_GetFile(Dos("root.h").c_str(), "/escape/skybin.db", 0), 0);
  EXPECT_NE(engine.HTTP_Explore("/escape", Dos("root.h.txt").c_str()), 0);
  // For paths through the link the exact code is left open; what counts is the failure and the
  // unchanged files checked below.
  EXPECT_NE(engine.HTTP_PutFile(Dos("small.bin").c_str(), "/escape/new.txt", 4), 0);
  EXPECT_NE(engine.HTTP_Delete("/escape/skybin.db"), 0);
  EXPECT_FALSE(HostFileExists(Host("root.h")));
  EXPECT_FALSE(HostFileExists(Host("root.h.txt")));
  EXPECT_EQ(ReadHostFile(outside), "secret");
  EXPECT_TRUE(fs::exists(m_pService->Root() + "/skybin.db"));
  EXPECT_FALSE(fs::exists(m_pService->Root() + "/new.txt"));
  // The empty listing shows two things at once: the link stays hidden, and none of the refused
  // uploads and folder requests created an item.
  EXPECT_EQ(Names(engine, "/"), std::vector<std::string>{});
}

TEST_F(EndToEndTest, ClientInformationAndInstallerDownload) {
  const std::string installer = Pattern(300000, 7);
  WriteHostFile(m_installers + "/sbwin9x.exe", installer);
  // Asked before any login, since this information does not need a session.
  EXPECT_EQ(engine.HTTP_QueryInfo(kUser), 0);
  EXPECT_EQ(engine.GetIsFirstTime(), 0);
  EXPECT_EQ(engine.GetUpgradeVerMaj(), 2);
  EXPECT_EQ(engine.GetUpgradeVerMin(), 5);
  EXPECT_EQ(engine.GetIsUpgradeAvailable(), 1);
  EXPECT_EQ(engine.GetForceUpgrade(), 1);
  EXPECT_STREQ(engine.GetUpgradeText(), "Faster transfers");
  const std::string host = "127.0.0.1:" + std::to_string(m_pService->Port());
  // The address combines the host and port the client used with the engine's client name
  // "sbwin9x", which is also the installer's file name on the service.
  EXPECT_EQ(engine.GetUpgradeUrl(), "http://" + host + "/download/sbwin9x.exe");
  EXPECT_EQ(engine.GetServerUrl(), host);  // no server_name: the client keeps talking to this host

  EXPECT_EQ(engine.HTTP_GET(Dos("setup.exe").c_str(), engine.GetUpgradeUrl()), 0);
  EXPECT_TRUE(ReadHostFile(Host("setup.exe")) == installer);
  // A missing installer never lands in the target.
  EXPECT_NE(engine.HTTP_GET(Dos("other.exe").c_str(), ("http://" + host + "/download/other.exe").c_str()), 0);
  // The path tries to climb out of the download area to the database. Like the missing installer,
  // it must fail and leave neither the target nor its "~" file.
  EXPECT_NE(engine.HTTP_GET(Dos("other.exe").c_str(), ("http://" + host + "/download/../skybin.db").c_str()), 0);
  EXPECT_FALSE(HostFileExists(Host("other.exe")));
  EXPECT_FALSE(HostFileExists(Host("~other.exe")));
}

TEST_F(EndToEndTest, ProxyModeReachesTheSameService) {
  // The proxy here is the service itself: it takes the absolute request URLs the client sends through one.
  engine.SetServerUrl("skybin.invalid");
  engine.SetProxyEnabled(1);
  // The name under ".invalid" is reserved never to resolve, so the login below can succeed only if
  // the engine connects to this proxy address instead.
  engine.SetProxyAddress("127.0.0.1", static_cast<unsigned>(m_pService->Port()));
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  EXPECT_EQ(engine.HTTP_MkDir("/via proxy"), 0);
  WriteHostFile(Host("p.bin"), "proxied");
  EXPECT_EQ(engine.HTTP_PutFile(Dos("p.bin").c_str(), "/via proxy/p.bin", 7), 0);
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.p.bin").c_str(), "/via proxy/p.bin", 7), 0);
  EXPECT_EQ(ReadHostFile(Host("root.p.bin")), "proxied");
  EXPECT_EQ(engine.HTTP_Logout(), 0);
}

TEST_F(EndToEndTest, ManyFormRequestsInARowAllReadTheirReplies) {
  // Each form is followed by bytes the service does not count; every reply must still arrive whole.
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  // Closing a TCP connection with unread input can reset it and destroy a reply still on its way.
  // That depends on timing, so the test repeats the exchange: 60 rounds of four requests.
  int failures = 0;
  for (int i = 0; i < 60; ++i) {
    std::string name = "/f" + std::to_string(i);
    if (engine.HTTP_MkDir(name.c_str()) != 0) ++failures;
    // The second request for the same folder must be refused, so replies that carry a refusal are
    // put through the same trial as successful ones.
    if (engine.HTTP_MkDir(name.c_str()) != sbProtocol::kExists.status) ++failures;
    if (engine.HTTP_Explore(name.c_str(), Dos("root.f.txt").c_str()) != 0) ++failures;
    if (engine.HTTP_Delete(name.c_str()) != 0) ++failures;
  }
  EXPECT_EQ(failures, 0);
  std::vector<std::string> notDelivered;
  // Checks the service's view as well: its log must not report a reply that was undelivered or a
  // connection that broke, even if the client noticed nothing.
  for (const std::string& line : m_pService->LogLines())
    if (line.find("not delivered") != std::string::npos || line.find("broken") != std::string::npos)
      notDelivered.push_back(line);
  EXPECT_EQ(notDelivered, std::vector<std::string>{});
}

TEST_F(EndToEndTest, ALargeFolderListsWhole) {
  ASSERT_EQ(engine.HTTP_Login(kUser, kPassword), 0);
  const std::string folder = ServiceFile(kUser, "many");
  fs::create_directories(folder);
  const int count = 3000;
  for (int i = 0; i < count; ++i) {
    char name[256];
    // Each name is 5 + 1 + 180 + 4 = 190 characters long, so the names alone make up 570000 bytes
    // of listing. The zero padding makes order by name equal to order by number, which the first
    // and last record rely on.
    std::snprintf(name, sizeof name, "%05d-%s.txt", i, std::string(180, 'n').c_str());
    WriteHostFile(folder + "/" + name, "");
  }
  sbXmlParser parser;
  int result = 0;
  std::vector<sbListingRecord> records = List(engine, "/many", parser, result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(records.size(), static_cast<size_t>(count));
  EXPECT_EQ(std::string(records[0].m_szName).substr(0, 6), "00000-");
  EXPECT_EQ(std::string(records[count - 1].m_szName).substr(0, 6), "02999-");
  EXPECT_EQ(std::strlen(records[count - 1].m_szName), 190u);
}

TEST_F(EndToEndTest, StoppedTransfersLeaveBothSidesAsTheyWere) {
  ASSERT_EQ(engine.HTTP_Login(kBigUser, kBigPassword), 0);
  const size_t size = 4u << 20;
  const std::string oldContent = Pattern(size, 31);
  WriteHostFile(Host("old.bin"), oldContent);
  WriteHostFile(Host("new.bin"), Pattern(size, 32));
  ASSERT_EQ(engine.HTTP_PutFile(Dos("old.bin").c_str(), "/f.bin", size), 0);
  // The callback stops each transfer halfway.
  struct Stopper {
    // The transfer goes on below 2 MiB and stops at the first notification at or beyond it, when
    // part of the 4 MiB has already moved.
    static int Callback(void*, _sb_notification_* n) { return n->m_dwBytesDone < (2u << 20) ? 1 : 0; }
  };
  engine.SetCallback(nullptr, Stopper::Callback);
  EXPECT_EQ(engine.HTTP_PutFile(Dos("new.bin").c_str(), "/f.bin", size), -1);
  // The first stopped upload would replace a file and this one would create a new one, so both
  // outcomes can be checked on the service's disk.
  EXPECT_EQ(engine.HTTP_PutFile(Dos("new.bin").c_str(), "/g.bin", size), -1);
  // Stands for a copy from an earlier download, which a stopped one must leave untouched.
  WriteHostFile(Host("root.f.bin"), "cached");
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", size), -1);
  EXPECT_EQ(ReadHostFile(Host("root.f.bin")), "cached");
  EXPECT_FALSE(HostFileExists(Host("~root.f.bin")));
  // Without this, the complete download at the end of the test would be stopped as well.
  engine.SetCallback(nullptr, nullptr);
  // The service kept the old file, made no new one and holds no partial upload; the quota counts what is stored.
  EXPECT_TRUE(ReadHostFile(ServiceFile(kBigUser, "f.bin")) == oldContent);
  EXPECT_FALSE(fs::exists(ServiceFile(kBigUser, "g.bin")));
  // The client returns at once, but the service notices the broken upload on its own threads. The
  // test therefore looks every 50 ms, for up to 20 seconds, until the folder for partial uploads
  // is empty.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool tempEmpty = false;
  while (!tempEmpty && std::chrono::steady_clock::now() < deadline) {
    tempEmpty = fs::is_empty(m_pService->Root() + "/tmp");
    if (!tempEmpty) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(tempEmpty);
  sbXmlParser parser;
  int result = 0;
  EXPECT_EQ(List(engine, "/", parser, result).size(), 1u);
  // One file of 4194304 bytes is stored, reported as 4195000; bytes of the two stopped uploads
  // would push the figure higher.
  EXPECT_EQ(parser.GetQuotaUsed(), (size + 999) / 1000 * 1000);
  EXPECT_EQ(engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", size), 0);
  EXPECT_TRUE(ReadHostFile(Host("root.f.bin")) == oldContent);
}

TEST_F(EndToEndTest, TwoClientsAtOnce) {
  const size_t size = 6u << 20;
  const std::string first = Pattern(size, 11);
  const std::string second = Pattern(size, 12);
  WriteHostFile(Host("one.bin"), first);
  WriteHostFile(Host("two.bin"), second);
  struct Outcome {
    // The values start at -1, so a step that never ran cannot pass for a success.
    int login = -1, mkdir = -1, put = -1, get = -1, list = -1, logout = -1;
  };
  Outcome outcomes[2];
  // Both threads log in to the same account, each with its own engine and session. Folders, local
  // files and the outcome slot differ by index, so the test's own data needs no lock.
  auto client = [&](int index) {
    sbHttpEngine e("sbwin9x");
    Point(e);
    Outcome& o = outcomes[index];
    const std::string tag = index == 0 ? "one" : "two";
    o.login = e.HTTP_Login(kBigUser, kBigPassword);
    o.mkdir = e.HTTP_MkDir(("/" + tag).c_str());
    o.put = e.HTTP_PutFile(Dos(tag + ".bin").c_str(), ("/" + tag + "/" + tag + ".bin").c_str(), size);
    o.get = e.HTTP_GetFile(Dos("root." + tag + ".bin").c_str(), ("/" + tag + "/" + tag + ".bin").c_str(), size);
    o.list = e.HTTP_Explore(("/" + tag).c_str(), Dos("root." + tag + ".txt").c_str());
    o.logout = e.HTTP_Logout();
  };
  std::thread a(client, 0);
  std::thread b(client, 1);
  // Both threads must have ended before their outcomes and files are read.
  a.join();
  b.join();
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.login, 0);
    EXPECT_EQ(o.mkdir, 0);
    EXPECT_EQ(o.put, 0);
    EXPECT_EQ(o.get, 0);
    EXPECT_EQ(o.list, 0);
    EXPECT_EQ(o.logout, 0);
  }
  EXPECT_TRUE(ReadHostFile(Host("root.one.bin")) == first);
  EXPECT_TRUE(ReadHostFile(Host("root.two.bin")) == second);
  // 6 << 20 is 6291456, the size the raw listing has to show for the uploaded file.
  EXPECT_NE(ReadHostFile(Host("root.one.txt")).find("one.bin,0,6291456,"), std::string::npos);
}

TEST_F(EndToEndTest, ADownloadDuringAReplacingUploadGetsOneWholeVersion) {
  ASSERT_EQ(engine.HTTP_Login(kBigUser, kBigPassword), 0);
  const size_t size = 8u << 20;
  const std::string oldContent = Pattern(size, 21);
  // The other seed and the extra 1000 bytes make the versions differ in content and length, so a
  // mixture of the two would match neither.
  const std::string newContent = Pattern(size + 1000, 22);
  WriteHostFile(Host("old.bin"), oldContent);
  WriteHostFile(Host("new.bin"), newContent);
  ASSERT_EQ(engine.HTTP_PutFile(Dos("old.bin").c_str(), "/f.bin", size), 0);
  int putResult = -1;
  std::thread uploader([&] {
    sbHttpEngine e("sbwin9x");
    Point(e);
    // The uploader's own login comes first, so the download may run before, during or after the
    // replacement. The test accepts either complete version.
    if (e.HTTP_Login(kBigUser, kBigPassword) == 0) putResult = e.HTTP_PutFile(Dos("new.bin").c_str(), "/f.bin", size);
  });
  // The size passed is that of the old version. The download must still succeed if it receives the
  // new one, which is 1000 bytes longer.
  int getResult = engine.HTTP_GetFile(Dos("root.f.bin").c_str(), "/f.bin", size);
  uploader.join();
  // Written by the other thread, putResult may be read only after the join above.
  EXPECT_EQ(putResult, 0);
  ASSERT_EQ(getResult, 0);
  std::string got = ReadHostFile(Host("root.f.bin"));
  EXPECT_TRUE(got == oldContent || got == newContent);
  EXPECT_TRUE(ReadHostFile(ServiceFile(kBigUser, "f.bin")) == newContent);
}

}  // namespace
