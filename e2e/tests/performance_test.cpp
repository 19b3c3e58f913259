// The drive under many small operations at once: a folder of small files copied in arrives whole (uploads run
// several at a time on the drive's one session), one name written again and again ends with its last content, and
// rm -r takes everything away again. The times are printed for the record, never checked here.
#include <gtest/gtest.h>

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
