// Command-line splitting, module names and starting programs without a shell.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "skybin_test/TempRoot.h"

namespace {

// Each row pairs a command line with the arguments it must yield. The text is C++-escaped, so the
// source p a\\\\\\\"b is really p a\\\"b, which must give the argument a\"b.
TEST(SplitCommandLine, FollowsWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> expected;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog   a  ", {"prog", "a"}},
      {"\"C:\\Program Files\\x.exe\" /s", {"C:\\Program Files\\x.exe", "/s"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},        // 3 backslashes + quote: one backslash, literal quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},     // 2 backslashes + quote: one backslash, quote closes
      {"p a\\b\\c", {"p", "a\\b\\c"}},          // backslashes without quote stay
      {"p \"\"", {"p", ""}},                    // empty quoted argument
      {"p \"a\"\"b\"", {"p", "a\"b"}},           // doubled quote inside quotes
      {"p ; rm -rf x", {"p", ";", "rm", "-rf", "x"}},  // no shell: metacharacters are plain words
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments;
    platform::SplitCommandLine(c.line, arguments);
    // The line is printed on a mismatch to identify the row, and the loop goes on to the remaining
    // rows.
    EXPECT_EQ(arguments, c.expected) << c.line;
  }
}

TEST(ModuleFileName, NamesProgramAsDosPathAndRefusesShortBuffer) {
  char path[4096];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(length, 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(path).rfind("Z:\\", 0), 0u);
  EXPECT_NE(std::string(path).find("process_test"), std::string::npos);
  char small[4];
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Modules, LoadLibraryGivesTheModuleOfItsAddressesAndItsExports) {
  const std::string library = platform::HostPathToDos(VERSION_FIXTURE_LIBRARY);
  HMODULE module = LoadLibraryA(library.c_str());
  ASSERT_NE(module, nullptr);
  void* anchor = GetProcAddress(module, "skybin_version_fixture_anchor");
  ASSERT_NE(anchor, nullptr);
  EXPECT_EQ(ModuleFromAddress(anchor), module);
  // Calling the export shows that the address is usable code. This has to happen before
  // FreeLibrary, which may unmap it.
  EXPECT_EQ(reinterpret_cast<int (*)()>(anchor)(), 42);
  EXPECT_EQ(GetProcAddress(module, "no_such_export"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(module));  // each load is freed once
  // The same name resolved earlier, so the failure here comes from the freed handle.
  EXPECT_EQ(GetProcAddress(module, "skybin_version_fixture_anchor"), nullptr);

  EXPECT_EQ(LoadLibraryA("Z:\\nonexistent\\library.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(ModuleFromAddress(nullptr), "main"), nullptr);  // not loaded by LoadLibraryA
}

// Fixture for tests that start real programs. A recorder script stands in for the program, and its
// output file shows which arguments arrived. PATH belongs to the whole process, so it is saved
// before each test and put back afterwards.
class Programs : public skybin_test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    m_oldPath = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", m_oldPath.c_str(), 1);
    TempRootTest::TearDown();
  }
  // A script under drive C: that records its arguments, one per line, in <name>.out.
  void MakeRecorder(const std::string& relative) {
    std::string host = HostPath(relative);
    // The arguments go to a .tmp file that is then renamed, so a reader polling for .out never
    // sees a half-written list. The quoted "$@" keeps an argument with spaces on one line, and no
    // arguments leave an empty file.
    skybin_test::WriteHostFile(host, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.out\"\n");
    chmod(host.c_str(), 0755);
  }
  // Waits (bounded) for the recorder's output.
  std::string WaitForOutput(const std::string& relative) {
    std::string out = HostPath(relative) + ".out";
    // At most 200 waits of 25 ms, about 5 seconds, since the started program runs in parallel with
    // the test.
    for (int i = 0; i < 200 && !skybin_test::HostFileExists(out); ++i) usleep(25000);
    return skybin_test::ReadHostFile(out);
  }
  std::string m_oldPath;
};

TEST_F(Programs, WinExecRunsWholeFileNameOrSplitsArguments) {
  MakeRecorder("drive_c/my prog.sh");
  // The unquoted space belongs to an existing file's name, so the whole string is the program and
  // the recorder gets no arguments. WinExec reports success with values above 31.
  EXPECT_GT(WinExec("C:\\my prog.sh", SW_SHOW), 31u);
  EXPECT_EQ(WaitForOutput("drive_c/my prog.sh"), "");

  MakeRecorder("drive_c/rec.sh");
  // $HOME;x must arrive unexpanded and in one piece, which a shell would not allow.
  EXPECT_GT(WinExec("C:\\rec.sh one \"two three\" $HOME;x", SW_SHOW), 31u);
  EXPECT_EQ(WaitForOutput("drive_c/rec.sh"), "one\ntwo three\n$HOME;x\n");

  // 2 is the Windows code for file not found.
  EXPECT_EQ(WinExec("C:\\no-such-program.exe x", SW_SHOW), 2u);
}

TEST_F(Programs, ShellExecuteOpensDocumentsAndAddressesWithXdgOpen) {
  std::string bin = HostPath("bin");
  mkdir(bin.c_str(), 0700);
  MakeRecorder("bin/xdg-open");
  // The recorder's folder comes first so that it is found ahead of an installed xdg-open. The old
  // PATH stays behind it because the script needs mv.
  setenv("PATH", (bin + ":" + m_oldPath).c_str(), 1);

  uintptr_t result = reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "open", "https://www.skybin.example/?sbwin9x",
                                                               nullptr, nullptr, SW_SHOW));
  EXPECT_GT(result, 32u);
  EXPECT_EQ(WaitForOutput("bin/xdg-open"), "https://www.skybin.example/?sbwin9x\n");
  // Without this removal the next wait would end at once and read the previous call's output.
  unlink((HostPath("bin/xdg-open") + ".out").c_str());

  skybin_test::WriteHostFile(HostPath("drive_c/readme.txt"), "hello");
  // The name differs in case from the file on disk, and the expected host path uses the disk's
  // spelling. A null verb must open the document too.
  result = reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, nullptr, "C:\\README.TXT", nullptr, nullptr, SW_SHOW));
  EXPECT_GT(result, 32u);
  EXPECT_EQ(WaitForOutput("bin/xdg-open"), HostPath("drive_c/readme.txt") + "\n");
  unlink((HostPath("bin/xdg-open") + ".out").c_str());

  result = reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "open", "EXPLORER.EXE", "C:\\windows", nullptr, SW_SHOW));
  EXPECT_GT(result, 32u);
  EXPECT_EQ(WaitForOutput("bin/xdg-open"), HostPath("drive_c/windows") + "\n");
  unlink((HostPath("bin/xdg-open") + ".out").c_str());

  // The launcher's form: the folder follows the switch's commas.
  result = reinterpret_cast<uintptr_t>(
      ShellExecuteA(nullptr, "open", "EXPLORER.EXE", "/e,,,C:\\windows\\", nullptr, SW_SHOW));
  EXPECT_GT(result, 32u);
  EXPECT_EQ(WaitForOutput("bin/xdg-open"), HostPath("drive_c/windows") + "\n");

  result = reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "open", "C:\\missing.doc", nullptr, nullptr, SW_SHOW));
  EXPECT_EQ(result, 2u);
}

}  // namespace
