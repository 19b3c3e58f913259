// The file managers' hooks as scripts/setup --user installs them for a user (a private home): the Dolphin service
// menu passes desktop-file-validate but for the keys only service menus carry, the Nautilus scripts are
// executable shell scripts that run skybin-shell, and the Thunar actions are merged into the user's uca.xml,
// keeping the user's own actions, once however often setup runs. Threading: the test thread runs each program,
// bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "skybin_test/Programs.h"
#include "skybin_test/TempRoot.h"

extern char** environ;

namespace {

using skybin_test::HostFileExists;
using skybin_test::ReadHostFile;
using skybin_test::WriteHostFile;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class FileManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_home = m_dir.path() + "/home";
    m_data = m_dir.path() + "/data";
    m_config = m_dir.path() + "/config";
    std::filesystem::create_directories(m_home);
  }
  // The test's environment with a private home, data and configuration folders and platform root.
  std::vector<std::string> Environment() const {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string variable = *entry;
      bool replaced = false;
      for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "SKYBIN_ROOT=", "SKYBIN_BUILD_DIR=",
                               "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="})
        replaced = replaced || variable.rfind(name, 0) == 0;
      if (!replaced) environment.push_back(variable);
    }
    environment.push_back("HOME=" + m_home);
    environment.push_back("XDG_DATA_HOME=" + m_data);
    environment.push_back("XDG_CONFIG_HOME=" + m_config);
    environment.push_back("SKYBIN_ROOT=" + m_dir.path() + "/root");
    environment.push_back(std::string("SKYBIN_BUILD_DIR=") + SKYBIN_BINARY_DIR);
    return environment;
  }
  skybin_test::ProgramRun Run(const std::vector<std::string>& arguments) {
    return skybin_test::RunProgram(arguments, Environment(), std::chrono::seconds(120));
  }
  static bool Executable(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR);
  }

  skybin_test::TempDir m_dir;
  std::string m_home, m_data, m_config;
};

TEST_F(FileManagersTest, SetupInstallsEachFileManagersHook) {
  // The user already has a Thunar action of their own, and one from an earlier Skybin.
  const std::string uca = m_config + "/Thunar/uca.xml";
  std::filesystem::create_directories(m_config + "/Thunar");
  WriteHostFile(uca,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action><icon>terminal</icon><name>Open "
                "Terminal Here</name><unique-id>1234-own</unique-id><command>xterm %f</command><description/>"
                "<patterns>*</patterns><directories/></action>\n<action><name>Skybin: old</name><unique-id>"
                "skybin-old</unique-id><command>old %f</command><patterns>*</patterns></action>\n</actions>\n");
  const std::string before = ReadHostFile(uca);

  for (int round = 0; round < 2; ++round) {
    skybin_test::ProgramRun setup = Run({std::string(SKYBIN_SOURCE_DIR) + "/scripts/setup", "--user"});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    EXPECT_TRUE(Contains(setup.out, "the Skybin commands are in the file managers' menus")) << setup.out;
  }

  // Dolphin: the service menu, calling the built program; desktop-file-validate finds nothing but the two keys
  // it does not know service menus to carry.
  const std::string dolphin = m_data + "/kio/servicemenus/skybin-dolphin.desktop";
  ASSERT_TRUE(HostFileExists(dolphin));
  EXPECT_TRUE(Executable(dolphin));
  EXPECT_EQ(Count(ReadHostFile(dolphin), std::string("Exec=\"") + SKYBIN_SHELL_PROGRAM + "\" "), 5u);
  skybin_test::ProgramRun validate = Run({"/usr/bin/env", "desktop-file-validate", dolphin});
  ASSERT_NE(validate.status, -1) << validate.err;
  std::istringstream lines(validate.out + validate.err);
  std::string line;
  size_t complaints = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++complaints;
    EXPECT_TRUE(Contains(line, "key \"MimeType\" is present") || Contains(line, "key \"Actions\" is present")) << line;
    EXPECT_TRUE(Contains(line, "the type is \"Service\"")) << line;
  }
  EXPECT_EQ(complaints, 2u) << validate.out << validate.err;

  // Nautilus: one executable script per command; a path off a Skybin drive gets skybin-shell's answer.
  for (const char* command :
       {"Cancel processing", "Clear directory cache", "Clear file cache", "Program Options...", "Properties"}) {
    const std::string script = m_data + "/nautilus/scripts/Skybin/" + command;
    ASSERT_TRUE(HostFileExists(script)) << command;
    EXPECT_TRUE(Executable(script)) << command;
    EXPECT_EQ(Run({"/bin/sh", "-n", script}).status, 0) << command;
  }
  WriteHostFile(m_home + "/note.txt", "mine\n");
  skybin_test::ProgramRun script = Run({m_data + "/nautilus/scripts/Skybin/Clear file cache", m_home + "/note.txt"});
  EXPECT_EQ(script.status, 1) << script.err;
  EXPECT_TRUE(Contains(script.err, "skybin-shell: nothing of Skybin for " + m_home + "/note.txt")) << script.err;
  EXPECT_EQ(ReadHostFile(m_home + "/note.txt"), "mine\n");

  // Thunar: readable XML, the user's action kept, Skybin's five actions once, the file before kept aside.
  EXPECT_EQ(
      Run({"/usr/bin/env", "python3", "-c", "import sys, xml.etree.ElementTree as tree; tree.parse(sys.argv[1])", uca})
          .status,
      0);
  const std::string actions = ReadHostFile(uca);
  EXPECT_TRUE(Contains(actions, "<unique-id>1234-own</unique-id>")) << actions;
  EXPECT_FALSE(Contains(actions, "skybin-old")) << actions;
  EXPECT_EQ(Count(actions, "<unique-id>skybin-"), 5u) << actions;
  EXPECT_EQ(Count(actions, std::string("<command>'") + SKYBIN_SHELL_PROGRAM + "' invoke \"Clear file cache\" %f"), 1u)
      << actions;
  EXPECT_TRUE(HostFileExists(uca + ".bak"));
}

TEST_F(FileManagersTest, AThunarFileThatIsNoXmlIsLeftAlone) {
  const std::string uca = m_config + "/Thunar/uca.xml";
  std::filesystem::create_directories(m_config + "/Thunar");
  WriteHostFile(uca, "<actions><action>unfinished");
  skybin_test::ProgramRun setup = Run({std::string(SKYBIN_SOURCE_DIR) + "/scripts/setup", "--user"});
  EXPECT_EQ(setup.status, 0) << setup.err;
  EXPECT_TRUE(Contains(setup.err, "is not readable XML")) << setup.err;
  EXPECT_EQ(ReadHostFile(uca), "<actions><action>unfinished");
}

}  // namespace
