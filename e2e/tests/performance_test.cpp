// The drive under many small operations at once: a folder of small files copied in arrives whole (uploads run
// several at a time on the drive's one session), one name written again and again ends with its last content, and
// rm -r takes everything away again. The times are printed for the record, never checked here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <map>

#include "DriveFixture.h"

using namespace skybin_e2e;

namespace {

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class PerformanceTest : public DriveTest {
 protected:
  // Lines of the service's request log holding part.
  size_t ServiceLogCount(const std::string& part) {
    std::istringstream log(ReadHostFile(m_base + "/service.log"));
    size_t count = 0;
    for (std::string line; std::getline(log, line);) count += Contains(line, part) ? 1 : 0;
    return count;
  }
  // Waits (bounded) until the service's folder holds exactly files, byte for byte.
  bool ServiceHoldsAll(const std::string& folder, const std::map<std::string, std::string>& files, seconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
      bool all = true;
      for (const auto& [name, content] : files) {
        if (!HostFileExists(Stored(folder + "/" + name)) || ReadHostFile(Stored(folder + "/" + name)) != content) {
          all = false;
          break;
        }
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return false;
  }
};

TEST_F(PerformanceTest, ManySmallFilesCopiedInArriveWholeAndRmRTakesThemAway) {
  const int kFiles = 400;
  const std::string source = m_local + "/small";
  fs::create_directories(source);
  std::map<std::string, std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    // Sizes differ from file to file, so that a body stored under another name shows.
    files[name] = RandomBytes(100 + static_cast<size_t>(i) * 13 % 4000, static_cast<unsigned>(i + 1));
    WriteHostFile(source + "/" + name, files[name]);
  }
  ASSERT_EQ(Sh("ls >/dev/null").status, 0);
  const size_t loginsBefore = ServiceLogCount("login.cgi");

  const auto start = Clock::now();
  Outcome copied = Sh("cp -r " + Quote(source) + " small");
  const double returned = SecondsSince(start);
  ASSERT_EQ(copied.status, 0) << copied.err;
  ASSERT_TRUE(ServiceHoldsAll("small", files, seconds(600))) << "every file arrives byte for byte under its name";
  const double stored = SecondsSince(start);
  size_t names = 0;
  for (const auto& entry : fs::directory_iterator(Stored("small"))) names += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(names, files.size()) << "nothing else arrived";
  EXPECT_EQ(ServiceLogCount("login.cgi"), loginsBefore) << "the uploads carry the drive's session: no login each";

  const auto removing = Clock::now();
  Outcome removed = Sh("rm -r small");
  const double removal = SecondsSince(removing);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(Stored("small")));
  std::printf("[ perf     ] cp -r of %d small files: returns %.2f s, all on the service %.2f s; rm -r %.2f s\n", kFiles,
              returned, stored, removal);
}

// A name written again while its earlier uploads may still run ends on the service with the content written last.
TEST_F(PerformanceTest, ANameWrittenAgainAndAgainEndsWithItsLastContent) {
  const int kVersions = 12;
  for (int version = 0; version < kVersions; ++version) {
    // Each version has its own length, so that a torn or stale upload shows.
    std::string content = "version " + std::to_string(version) + " " + std::string(1000 * (version % 4 + 1), 'v');
    WriteHostFile(m_local + "/version", content);
    Outcome written = Sh("cat " + Quote(m_local + "/version") + " > again.txt");
    ASSERT_EQ(written.status, 0) << written.err;
  }
  const std::string last = ReadHostFile(m_local + "/version");
  ASSERT_TRUE(ServiceHolds("again.txt", last, seconds(120)));
  // Uploads still under way must not replace it with an earlier version: it stays while the service's uploads of
  // it come to an end (bounded).
  size_t uploads = ServiceLogCount("file_save.cgi");
  for (int quiet = 0, round = 0; quiet < 20 && round < 600; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = ServiceLogCount("file_save.cgi");
    quiet = now == uploads ? quiet + 1 : 0;
    uploads = now;
    ASSERT_EQ(ReadHostFile(Stored("again.txt")), last) << "after " << uploads << " uploads";
  }
  EXPECT_EQ(ReadHostFile(Mount("again.txt")), last);
}

}  // namespace

// A folder of 10,000 files is listed whole, each entry with the size the service holds, and every name is found
// in any spelling; a file written through the drive shows its new size and content at once.
TEST_F(PerformanceTest, ALargeFolderIsListedWholeWithTheSizesTheServiceHolds) {
  const int kFiles = 10000;
  fs::create_directories(Stored("big"));
  std::map<std::string, uintmax_t> sizes;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Item%05d.Dat", i);
    sizes[name] = static_cast<uintmax_t>(i % 97);
    WriteHostFile(Stored(std::string("big/") + name), std::string(sizes[name], 'x'));
  }
  std::map<std::string, uintmax_t> listed;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Mount("big"), error)) {
    listed[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : ~uintmax_t{0};
  }
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(listed, sizes);
  for (const char* spelling : {"item00000.dat", "ITEM05000.DAT", "Item09999.Dat", "iTeM00110.dAt"}) {
    std::string canonical = spelling;
    for (size_t i = 0; i < canonical.size(); ++i) canonical[i] = static_cast<char>(std::tolower(canonical[i]));
    canonical[0] = 'I';
    canonical[canonical.size() - 3] = 'D';
    EXPECT_EQ(fs::file_size(Mount(std::string("big/") + spelling), error), sizes[canonical]) << spelling;
  }
  EXPECT_FALSE(fs::exists(Mount("big/Item10000.Dat")));

  // Written through the drive: the new size and bytes show at once, to this process and to another.
  WriteHostFile(Mount("big/Item00007.Dat"), "changed through the drive");
  EXPECT_EQ(fs::file_size(Mount("big/Item00007.Dat")), std::string("changed through the drive").size());
  EXPECT_EQ(ReadHostFile(Mount("big/Item00007.Dat")), "changed through the drive");
  EXPECT_EQ(Sh("cat big/Item00007.Dat").out, "changed through the drive");
  EXPECT_TRUE(ServiceHolds("big/Item00007.Dat", "changed through the drive"));
}

// The kernel keeps what the drive told it, pages of files only read included, only as long as the drive's listing
// is used: a file read and then changed by another client of the service is read anew once its cached copy is
// cleared and the listing fetched again, even at the same length.
class ListingLifetimeTest : public ProxiedDriveTest {
 protected:
  void BeforeConnect() override { ASSERT_NO_FATAL_FAILURE(SetDriveSetting("ListingLifetime", 1)); }
};

TEST_F(ListingLifetimeTest, AFileChangedOnTheServiceIsReadAnewOnceItsListingIsFetchedAgain) {
  WriteHostFile(Stored("shared.txt"), "first version of the text");
  EXPECT_EQ(Sh("cat shared.txt").out, "first version of the text");
  EXPECT_EQ(Sh("cat shared.txt").out, "first version of the text");
  // Another client replaces it: same length, another time.
  WriteHostFile(Stored("shared.txt"), "later version of the text");
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 5;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, Stored("shared.txt").c_str(), times, 0), 0);
  Outcome cleared = Ctl({"cache", "clear", "--files"});
  ASSERT_EQ(cleared.status, 0) << cleared.out << cleared.err;
  Outcome read = Eventually("grep -q later " + Quote(Mount("shared.txt")), seconds(30));
  EXPECT_EQ(read.status, 0) << "the later version is never read";
  EXPECT_EQ(Sh("cat shared.txt").out, "later version of the text");
}
