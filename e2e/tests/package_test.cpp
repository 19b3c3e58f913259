// The Debian package: built from this build tree with cpack, unpacked into a temporary root with `dpkg -x`, and
// its programs run from there (their libraries found beside them); its dependencies, the systemd user unit
// (checked with systemd-analyze where it exists), the manual pages and the bash completion. Threading: the test
// thread runs each program, bounded.
#include <filesystem>
#include <string>
#include <vector>

#include "skybin_test/Programs.h"
#include "skybin_test/TempRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;
using std::chrono::seconds;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs a command line through the shell with the test's environment, without a library path of its own.
skybin_test::ProgramRun Shell(const std::string& command, seconds limit = seconds(120)) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::string(*entry).rfind("LD_LIBRARY_PATH=", 0) != 0) environment.emplace_back(*entry);
  return skybin_test::RunProgram({"/bin/sh", "-c", command}, environment, limit);
}

class PackageTest : public skybin_test::TempRootTest {};

TEST_F(PackageTest, TheDebUnpacksIntoAnyRootAndItsProgramsRun) {
  const std::string base = fs::path(root()).parent_path().string();
  const std::string out = base + "/package", unpacked = base + "/unpacked";
  skybin_test::ProgramRun built =
      Shell("cpack -G DEB -B '" + out + "' --config '" + SKYBIN_BINARY_DIR + "/CPackConfig.cmake'", seconds(300));
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  ASSERT_EQ(fs::path(deb).filename().string().rfind(std::string("skybin_") + SKYBIN_VERSION + "_", 0), 0u) << built.out;

  // Its dependencies are the Debian packages of the libraries the programs load, and fuse3 for unmounting.
  skybin_test::ProgramRun depends = Shell("dpkg-deb -f '" + deb + "' Depends");
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* package : {"fuse3", "libfuse3-3", "libsqlite3-0", "libsodium23", "libstdc++6", "libc6"})
    EXPECT_TRUE(Contains(depends.out, package)) << depends.out;

  skybin_test::ProgramRun extracted = Shell("dpkg -x '" + deb + "' '" + unpacked + "'");
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  const std::string usr = unpacked + "/usr";
  const std::string version = std::string(SKYBIN_VERSION) + " (build " + SKYBIN_BUILD + ")\n";
  struct Run {
    const char* program;
    const char* option;
    std::string expected;
  } runs[] = {
      {"skybinctl", "--version", "skybinctl " + version},
      {"skybind", "--version", "skybind " + version},
      {"skybin-server", "--version", "skybin-server " + version},
      {"skybin-monitor", "--version", "skybin-monitor " + version},
      {"skybin-server", "--help", "usage: skybin-server "},
      {"skybinctl", "--help", "usage: skybinctl "},
  };
  for (const Run& run : runs) {
    skybin_test::ProgramRun ran = Shell("'" + usr + "/bin/" + run.program + "' " + run.option);
    EXPECT_EQ(ran.status, 0) << run.program << " " << run.option << ": " << ran.err;
    EXPECT_EQ(ran.out.substr(0, run.expected.size()), run.expected) << run.program << " " << run.option;
  }
  // The project's libraries come from the unpacked tree, not from the build tree.
  skybin_test::ProgramRun libraries = Shell("ldd '" + usr + "/bin/skybind'");
  EXPECT_TRUE(Contains(libraries.out, "libsbnp32.so => " + usr + "/bin/../lib/skybin/libsbnp32.so")) << libraries.out;
  EXPECT_FALSE(Contains(libraries.out, SKYBIN_BINARY_DIR)) << libraries.out;
  // Every program of the package finds every library it loads (the desktop programs' own ones included).
  for (const auto& entry : fs::directory_iterator(usr + "/bin")) {
    skybin_test::ProgramRun loads = Shell("ldd '" + entry.path().string() + "'");
    EXPECT_EQ(loads.status, 0) << entry.path() << loads.err;
    EXPECT_FALSE(Contains(loads.out, "not found")) << entry.path() << "\n" << loads.out;
    EXPECT_FALSE(Contains(loads.out, SKYBIN_BINARY_DIR)) << entry.path() << "\n" << loads.out;
  }

  for (const char* file :
       {"share/man/man1/skybinctl.1.gz", "share/man/man1/skybind.1.gz", "share/man/man1/skybin-server.1.gz",
        "share/bash-completion/completions/skybinctl", "share/man/man1/skybin-shell.1.gz", "bin/skybin-shell",
        "share/kio/servicemenus/skybin-dolphin.desktop"})
    EXPECT_TRUE(HostFileExists(usr + "/" + file)) << file;

  const std::string unit = ReadHostFile(usr + "/lib/systemd/user/skybind.service");
  EXPECT_TRUE(Contains(unit, "\nExecStart=/usr/bin/skybind\n")) << unit;
  // systemd-analyze checks the unit where it exists; the program it names is the unpacked one here.
  if (Shell("command -v systemd-analyze").status == 0) {
    const std::string copy = base + "/skybind.service";
    std::string local = unit;
    local.replace(local.find("ExecStart=/usr/bin/skybind"), 26, "ExecStart=" + usr + "/bin/skybind");
    WriteHostFile(copy, local);
    skybin_test::ProgramRun verified = Shell("systemd-analyze verify '" + copy + "'");
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out + verified.err, "");
  } else {
    std::printf("systemd-analyze is not installed: the unit file is not verified\n");
  }
}

}  // namespace
