// Tests of the registry: keys, values, enumeration, deletion, transactions and concurrent writers.
// Threading: the fixture runs on the test thread; the concurrency tests start threads and child processes and
// wait for every one of them.
#include "platform/registry.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "skybin_test/TempRoot.h"

namespace {

using skybin_test::TempRootTest;

// The size passed counts the terminating NUL, so "hello" is stored as 6 bytes. The size checks in
// QueryValueSizes and the byte lists in ValuesKeepCreationOrderTypesAndData depend on this. A null
// name addresses the key's unnamed default value.
LONG SetText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// Stores the raw bytes of the DWORD in host order, the same layout WriteValuesAndCount reads back
// straight into a DWORD.
LONG SetNumber(HKEY key, const char* name, DWORD number) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
}

// The text of a value, or "<status>" when it cannot be read.
std::string GetText(HKEY key, const char* name) {
  // The buffer is zeroed and its last byte is withheld from the query, so even 255 bytes of data
  // without a terminator still end in a NUL when read as a string.
  char buffer[256] = {};
  DWORD size = sizeof buffer - 1;
  LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  // A failure becomes text, so a single comparison covers both outcomes: "<2>" is
  // ERROR_FILE_NOT_FOUND, "<6>" ERROR_INVALID_HANDLE and "<1018>" ERROR_KEY_DELETED.
  return rc == ERROR_SUCCESS ? std::string(buffer) : "<" + std::to_string(rc) + ">";
}

// Asks for index 0, 1, 2 and so on until the call stops succeeding. The bound of 100 keeps an
// enumeration that never reports its end from hanging the test, and it is also the largest list
// this helper can return.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0; index < 100; ++index) {
    char name[256];
    // The size goes in as the capacity and comes back as the name's length, so it has to be set
    // anew for each index. Carried over after "Beta", it would offer the next call room for 4
    // characters.
    DWORD size = sizeof name;
    LONG rc = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      // Another status marks the test as failed, but the names gathered so far are still returned
      // for the caller's comparison.
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      break;
    }
    // The returned size excludes the terminator, so the string takes exactly the characters of the
    // name.
    names.emplace_back(name, size);
  }
  return names;
}

// Works like SubkeyNames but with a bound the caller can raise. ExpectAllWritten passes 10000
// because its key holds several hundred values, which the default would cut short.
std::vector<std::string> ValueNames(HKEY key, DWORD limit = 100) {
  std::vector<std::string> names;
  for (DWORD index = 0; index < limit; ++index) {
    char name[256];
    DWORD size = sizeof name;
    LONG rc = RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(name, size);
  }
  return names;
}

// Handles made through Create live until the fixture is destroyed, so a test can go on using them
// after deleting the key or switching the root. Tests that check closing itself call
// RegCreateKeyExA directly and close the handle on their own.
class RegistryTest : public TempRootTest {
 protected:
  // Creates (or opens) a key below a root and keeps its handle until the test ends.
  HKEY Create(HKEY root, const char* path) {
    // A failed creation is recorded without stopping the test, since a fatal gtest assertion
    // cannot be used in a function that returns a value. The caller then gets whatever handle the
    // call left behind.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS)
        << path;
    m_keys.push_back(key);
    return key;
  }
  ~RegistryTest() override {
    // The close status is not checked here, because the list may hold handles whose keys the test
    // has deleted, such as site in DeleteKey.
    for (HKEY key : m_keys) RegCloseKey(key);
  }

  // Returns a status and no handle. ERROR_SUCCESS means that the key could be opened and that its
  // handle could be closed again.
  LONG Open(HKEY root, const char* path) {
    // Starts from a non-null dummy, so the null check after a failure proves that the call itself
    // cleared the output.
    HKEY key = reinterpret_cast<HKEY>(1);
    LONG rc = RegOpenKeyExA(root, path, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(key, nullptr);
      return rc;
    }
    return RegCloseKey(key);
  }

 private:
  std::vector<HKEY> m_keys;  // closed when the test ends
};

TEST_F(RegistryTest, CreateMakesIntermediateKeysUnderItsOwnRoot) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SoftWare\\Skybin\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  // The disposition describes the last key of the path. All three levels are new here, and the
  // intermediate ones are checked by opening them below.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(SetText(key, "DefCacheDir", "c:\\cache\\"), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  EXPECT_EQ(Open(HKEY_CURRENT_USER, "SoftWare"), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, "SoftWare\\Skybin"), ERROR_SUCCESS);
  // The same path below another root must not be found, which shows that the roots do not share
  // one tree.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SoftWare\\Skybin"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, "SoftWare"), ERROR_FILE_NOT_FOUND);

  // The same path in other letter case has to reach the existing key. The value written before is
  // then found under a differently cased name too.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "software\\SKYBIN\\settings", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(GetText(key, "defcachedir"), "c:\\cache\\");
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // A key opened below an opened key.
  HKEY skybin = Create(HKEY_CURRENT_USER, "SoftWare\\Skybin");
  // The path is relative to the handle, so FTP-Sites appears beside Settings and not directly
  // below the root.
  HKEY sites = Create(skybin, "FTP-Sites\\Skybin");
  // Subkeys come back sorted and not in creation order: FTP-Sites was made after Settings but is
  // listed first.
  EXPECT_EQ(SubkeyNames(skybin), (std::vector<std::string>{"FTP-Sites", "Settings"}));
  // A null path opens the key that the handle itself refers to.
  EXPECT_EQ(Open(sites, nullptr), ERROR_SUCCESS);
}

TEST_F(RegistryTest, PathForms) {
  Create(HKEY_CURRENT_USER, "Alpha\\Beta");
  // These two names sit on either side of the length limit: 256 characters are refused as invalid,
  // while 255 are accepted and merely not found. Both strings must outlive the table, which stores
  // only their character pointers.
  const std::string longName(256, 'x');
  const std::string longestName(255, 'x');
  struct Case {
    const char* path;
    LONG open;  // RegOpenKeyExA below HKEY_CURRENT_USER
  } cases[] = {
      {"Alpha\\Beta", ERROR_SUCCESS},
      {"ALPHA\\beta", ERROR_SUCCESS},
      {"Alpha\\Beta\\", ERROR_SUCCESS},
      {"", ERROR_SUCCESS},
      {nullptr, ERROR_SUCCESS},
      {"Alpha\\Gamma", ERROR_FILE_NOT_FOUND},
      {"\\Alpha", ERROR_BAD_PATHNAME},
      {"\\", ERROR_BAD_PATHNAME},
      {"Alpha\\\\Beta", ERROR_INVALID_PARAMETER},
      {"Alpha\\Beta\\\\", ERROR_INVALID_PARAMETER},
      {longName.c_str(), ERROR_INVALID_PARAMETER},
      {longestName.c_str(), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(Open(HKEY_CURRENT_USER, c.path), c.open);
    // A path refused as malformed on opening must be refused with the same status on creation.
    // Paths that are merely not found are skipped, since creating them would succeed and add keys
    // that the final check does not expect.
    if (c.open != ERROR_SUCCESS && c.open != ERROR_FILE_NOT_FOUND) {
      HKEY key = reinterpret_cast<HKEY>(1);
      EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, c.path, 0, nullptr, 0, 0, nullptr, &key, nullptr), c.open);
      EXPECT_EQ(key, nullptr);
    }
  }
  // Alpha is still the sole key below the root, so the refused creations left nothing behind
  // there.
  EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER), (std::vector<std::string>{"Alpha"}));
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
  HKEY parent = Create(HKEY_CURRENT_USER, "Parent");
  // Six calls make four subkeys: "ALPHA" opens the existing alpha, and "beta\\Child" passes
  // through the existing Beta to add a key one level down.
  for (const char* name : {"Beta", "alpha", "Gamma", "ALPHA", "delta", "beta\\Child"}) Create(parent, name);
  // The order ignores case. Sorting by byte value would put Beta and Gamma before alpha, because
  // capitals come first in ASCII.
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::string>{"alpha", "Beta", "delta", "Gamma"}));

  EXPECT_EQ(SetText(parent, "Name", "one"), ERROR_SUCCESS);
  // The second write replaces the data, but the value keeps the spelling "Name" from the first
  // one.
  EXPECT_EQ(SetText(parent, "NAME", "two"), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(parent), (std::vector<std::string>{"Name"}));
  EXPECT_EQ(GetText(parent, "name"), "two");
}

TEST_F(RegistryTest, ValuesKeepCreationOrderTypesAndData) {
  HKEY key = Create(HKEY_CURRENT_USER, "Values");
  // The zeros at the start and in the middle show that data is handled by its size and not cut at
  // a NUL.
  const BYTE binary[] = {0, 1, 2, 0, 255};
  ASSERT_EQ(SetText(key, "Zulu", "z"), ERROR_SUCCESS);
  ASSERT_EQ(SetNumber(key, "Alpha", 42), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Mike", 0, REG_BINARY, binary, sizeof binary), ERROR_SUCCESS);
  // A type number without a predefined meaning is kept as given. With a size of 2, just the bytes
  // 0 and 1 are stored.
  ASSERT_EQ(RegSetValueExA(key, "Odd", 0, 77, binary, 2), ERROR_SUCCESS);
  // Null data is accepted together with size 0 and gives an empty value. The next call claims 4
  // bytes behind a null pointer and is refused, so "Bad" must not show up in the list.
  ASSERT_EQ(RegSetValueExA(key, "Empty", 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "Bad", 0, REG_SZ, nullptr, 4), ERROR_NOACCESS);
  ASSERT_EQ(SetText(key, nullptr, "default"), ERROR_SUCCESS);
  ASSERT_EQ(SetText(key, "Zulu", "replaced"), ERROR_SUCCESS);  // keeps its place
  // Deleting a value gives up its place. Alpha was second, and after it is written again it comes
  // last, whereas overwriting Zulu leaves that value first.
  ASSERT_EQ(RegDeleteValueA(key, "alpha"), ERROR_SUCCESS);
  ASSERT_EQ(SetNumber(key, "Alpha", 7), ERROR_SUCCESS);  // back at the end
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Zulu", "Mike", "Odd", "Empty", "", "Alpha"}));
  // Removing Alpha leaves five values, matching the five rows of the table below. The second
  // deletion finds nothing and reports that.
  EXPECT_EQ(RegDeleteValueA(key, "alpha"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "alpha"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(GetText(key, ""), "default");
  EXPECT_EQ(GetText(key, "Zulu"), "replaced");
  struct Expected {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  } expected[] = {
      {"Zulu", REG_SZ, {'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd', 0}},
      {"Mike", REG_BINARY, {0, 1, 2, 0, 255}},
      {"Odd", 77, {0, 1}},
      {"Empty", REG_SZ, {}},
      {"", REG_SZ, {'d', 'e', 'f', 'a', 'u', 'l', 't', 0}},
  };
  for (DWORD index = 0; index < 5; ++index) {
    const Expected& e = expected[index];
    SCOPED_TRACE(e.name);
    char name[256];
    DWORD nameSize = sizeof name, type = 0;
    BYTE data[64];
    DWORD dataSize = sizeof data;
    // Name, type and data are fetched in one call and compared with the table row of the same
    // index, so this loop checks the order once more.
    ASSERT_EQ(RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_SUCCESS);
    EXPECT_STREQ(name, e.name);
    EXPECT_EQ(type, e.type);
    // The vector is built from the returned size, so a wrong length fails as well as a wrong byte.
    // "replaced" takes 9 bytes with its terminator, and "Empty" none.
    EXPECT_EQ(std::vector<BYTE>(data, data + dataSize), e.data);
  }
}

TEST_F(RegistryTest, QueryValueSizes) {
  HKEY key = Create(HKEY_CURRENT_USER, "Sizes");
  ASSERT_EQ(SetText(key, "Text", "hello"), ERROR_SUCCESS);  // 6 bytes with the terminator
  // With a buffer of 5 the letters of "hello" would fit but not the terminator, so the result is
  // ERROR_MORE_DATA with 6 as the needed size and nothing copied. Without a buffer the call
  // succeeds and reports the size alone.
  struct Case {
    bool data;   // pass a buffer
    DWORD size;  // its size, or ~0 for no size pointer
    LONG status;
    DWORD sizeAfter;
    const char* bufferAfter;
  } cases[] = {
      {false, 0, ERROR_SUCCESS, 6, "########"},
      {false, ~0u, ERROR_SUCCESS, 0, "########"},
      {true, 5, ERROR_MORE_DATA, 6, "########"},
      {true, 0, ERROR_MORE_DATA, 6, "########"},
      {true, 6, ERROR_SUCCESS, 6, "hello"},
      {true, 8, ERROR_SUCCESS, 6, "hello"},
      {true, ~0u, ERROR_INVALID_PARAMETER, 0, "########"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << " " << c.size);
    // The marker characters show whether the call wrote anything, so a partial copy on failure
    // would be noticed.
    char buffer[9] = "########";
    DWORD size = c.size, type = 0;
    // The value is asked for as "text" although it was stored as "Text", so each case also relies
    // on names ignoring case.
    LONG rc = RegQueryValueExA(key, "text", nullptr, &type, c.data ? reinterpret_cast<BYTE*>(buffer) : nullptr,
                               c.size == ~0u ? nullptr : &size);
    EXPECT_EQ(rc, c.status);
    // In the cases without a size pointer the local still holds ~0, so there is no result to
    // compare.
    if (c.size != ~0u) {
      EXPECT_EQ(size, c.sizeAfter);
    }
    // The type must be filled in even when the data does not fit, which lets a caller learn type
    // and size from one short call.
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    }
    EXPECT_STREQ(buffer, c.bufferAfter);
  }
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationSizes) {
  HKEY key = Create(HKEY_CURRENT_USER, "Enum");
  Create(key, "Child");  // 5 characters
  ASSERT_EQ(SetText(key, "Value", "data"), ERROR_SUCCESS);
  // The name size counts the terminator on the way in but not on the way out: "Child" needs room
  // for 6 and reports 5. When the name does not fit, the size stays as passed, so 0 remains 0 and
  // does not turn into the needed length.
  struct Case {
    DWORD size;
    LONG status;
    DWORD sizeAfter;
  } cases[] = {{6, ERROR_SUCCESS, 5}, {100, ERROR_SUCCESS, 5}, {5, ERROR_MORE_DATA, 5}, {0, ERROR_MORE_DATA, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char name[100] = "#";
    DWORD size = c.size;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), c.status);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_STREQ(name, c.status == ERROR_SUCCESS ? "Child" : "#");
    // The key enumeration has overwritten the size and perhaps the name, so both are set back
    // before the same case is run on the value "Value", which is also 5 characters long.
    size = c.size;
    strcpy(name, "#");
    EXPECT_EQ(RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), c.status);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_STREQ(name, c.status == ERROR_SUCCESS ? "Value" : "#");
  }
  char name[16];
  DWORD nameSize = sizeof name, type = 0;
  // "data" takes 5 bytes with its terminator, one more than this buffer holds. The name still
  // arrives complete, the data size reports 5 and the data buffer keeps its markers.
  BYTE data[4] = {'#', '#', '#', '#'};
  DWORD dataSize = sizeof data;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
  EXPECT_STREQ(name, "Value");
  EXPECT_EQ(dataSize, 5u);
  EXPECT_EQ(data[0], '#');

  // The earlier call changed the size to the length of the name, so the full capacity is restored
  // first.
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // Index 0 exists, so the refusal here comes from the missing name buffer and not from the end of
  // the list.
  EXPECT_EQ(RegEnumKeyExA(key, 0, nullptr, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DeleteKey) {
  HKEY site = Create(HKEY_CURRENT_USER, "Sites\\One");
  ASSERT_EQ(SetText(site, "URL", "host"), ERROR_SUCCESS);
  Create(HKEY_CURRENT_USER, "Sites\\One\\Sub");

  // A key that still has a subkey cannot be deleted. Its values are no obstacle: the later
  // deletion succeeds while URL is still set.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Sites\\One"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Sites\\Two"), ERROR_FILE_NOT_FOUND);
  // An empty or null path names the root key itself, which may not be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
  // The path is relative to the handle and ignores case. With Sub gone, the parent can be deleted
  // in the next step.
  EXPECT_EQ(RegDeleteKeyA(site, "SUB"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "sites\\one"), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, "Sites\\One"), ERROR_FILE_NOT_FOUND);

  // The stale handle stays stale even when the same path is made again.
  HKEY again = Create(HKEY_CURRENT_USER, "Sites\\One");
  // The key made again is empty: "<2>" means that URL did not come back with it.
  EXPECT_EQ(GetText(again, "URL"), "<2>");
  char name[16];
  DWORD size = sizeof name;
  HKEY sub = nullptr;
  // The same path exists again, yet the old handle must not reach it. "<1018>" is
  // ERROR_KEY_DELETED as GetText writes it, and the calls that follow check the other operations
  // for the same status.
  EXPECT_EQ(GetText(site, "URL"), "<1018>");
  EXPECT_EQ(SetText(site, "URL", "x"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueA(site, "URL"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExA(site, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueA(site, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExA(site, "New", 0, nullptr, 0, 0, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExA(site, nullptr, 0, 0, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyA(site, nullptr), ERROR_KEY_DELETED);
  // Neither the failed creation nor the failed opening may leave a handle behind.
  EXPECT_EQ(sub, nullptr);
}

TEST_F(RegistryTest, BadHandlesAreRefused) {
  HKEY closed = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Closed", 0, nullptr, 0, 0, nullptr, &closed, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  // Mixes null, a handle that was valid until it was closed, and values this test never received
  // from the registry. The closed one matters most: its key still exists, so it is the handle that
  // has to be refused and not the key.
  const HKEY bad[] = {nullptr, closed, reinterpret_cast<HKEY>(uintptr_t{0x1234}),
                      reinterpret_cast<HKEY>(uintptr_t{0x80000003u}), reinterpret_cast<HKEY>(~uintptr_t{0})};
  for (HKEY key : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(key));
    HKEY result = nullptr;
    char name[16];
    DWORD size = sizeof name;
    EXPECT_EQ(RegOpenKeyExA(key, "Closed", 0, 0, &result), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyExA(key, "X", 0, nullptr, 0, 0, nullptr, &result, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetText(key, "V", "v"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetText(key, "V"), "<6>");
    EXPECT_EQ(RegDeleteValueA(key, "V"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteKeyA(key, "Closed"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  }
  // Closing a predefined root reports success but does not end its use, as the write after it
  // shows.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(SetText(HKEY_CURRENT_USER, "StillThere", "yes"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DatabaseFilesAreOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 the system removes no permission bits, so the 0600 below has to come from
  // the code that creates the files. The umask belongs to the whole process, so it is put back
  // before an assertion can leave the test.
  mode_t old = umask(0);
  LONG rc = SetText(HKEY_CURRENT_USER, "V", "v");
  umask(old);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  // The -wal and -shm files are the ones SQLite keeps beside a database in write-ahead mode. They
  // can hold the same data, so they need the same restriction.
  for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    struct stat st;
    ASSERT_EQ(stat(HostPath(file).c_str(), &st), 0) << file;
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(RegistryTest, EachRootHasItsOwnDatabase) {
  HKEY key = Create(HKEY_CURRENT_USER, "Kept");
  ASSERT_EQ(SetText(key, "V", "first root"), ERROR_SUCCESS);
  // Kept as a copy, because the variable is pointed elsewhere and has to be set back later.
  const std::string first = root();
  skybin_test::TempDir other;
  // The change must take effect in the running process: the very next call has to look in the new
  // root, where Kept does not exist.
  setenv("SKYBIN_ROOT", other.path().c_str(), 1);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, "Kept"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetText(key, "V"), "<6>");  // a handle belongs to the database it was opened in
  setenv("SKYBIN_ROOT", first.c_str(), 1);
  // The handle was refused only while the other root was active. It works again once its own root
  // is back, so switching does not destroy it.
  EXPECT_EQ(GetText(key, "V"), "first root");
}

TEST_F(RegistryTest, DatabaseFailuresAreReported) {
  // A block of 4096 'x' characters stands where the database should be, put there before this test
  // makes its first registry call. "<1015>" is ERROR_REGISTRY_CORRUPT in GetText's form.
  skybin_test::WriteHostFile(HostPath("registry.db"), std::string(4096, 'x'));
  EXPECT_EQ(SetText(HKEY_CURRENT_USER, "V", "v"), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(GetText(HKEY_CURRENT_USER, "V"), "<1015>");

  // A regular file takes the place of a parent directory, so the root below it cannot be created.
  skybin_test::WriteHostFile(HostPath("file"), "");
  setenv("SKYBIN_ROOT", HostPath("file/below").c_str(), 1);  // a root that cannot be made
  EXPECT_EQ(SetText(HKEY_CURRENT_USER, "V", "v"), ERROR_REGISTRY_IO_FAILED);
  // The body would return success, so the error can only come from the transaction's own setup.
  EXPECT_EQ(platform::RegRunAtomically([] { return ERROR_SUCCESS; }), ERROR_REGISTRY_IO_FAILED);
}

TEST_F(RegistryTest, RunAtomicallyCommitsOrRollsBack) {
  HKEY key = Create(HKEY_CURRENT_USER, "Atomic");
  EXPECT_EQ(platform::RegRunAtomically([&] {
              // This status is dropped, so the body's outcome is the status of the second write,
              // which RegRunAtomically then returns.
              SetText(key, "A", "a");
              return SetText(key, "B", "b");
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"A", "B"}));

  HKEY created = nullptr;
  // The body's error code comes back to the caller unchanged, and it is also what causes the
  // rollback.
  EXPECT_EQ(platform::RegRunAtomically([&] {
              SetText(key, "C", "c");
              RegDeleteValueA(key, "A");
              RegCreateKeyExA(key, "Child", 0, nullptr, 0, 0, nullptr, &created, nullptr);
              return ERROR_ACCESS_DENIED;
            }),
            ERROR_ACCESS_DENIED);
  // The new value C is gone, and the deleted A is back in its former place ahead of B.
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(SubkeyNames(key), std::vector<std::string>{});
  // The rollback does not reset the caller's variable. The handle can still be closed, but its key
  // no longer exists, so writing through it gives ERROR_KEY_DELETED.
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(SetText(created, "V", "v"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(created), ERROR_SUCCESS);

  // The return type is spelled out because this body has no return statement from which LONG could
  // be deduced.
  EXPECT_EQ(platform::RegRunAtomically([&]() -> LONG {
              SetText(key, "D", "d");
              // An exception does not leave RegRunAtomically. It becomes ERROR_GEN_FAILURE, and
              // the write of D before it is undone.
              throw std::runtime_error("body failed");
            }),
            ERROR_GEN_FAILURE);
  EXPECT_EQ(GetText(key, "D"), "<2>");

  // A failed nested level undoes only its own changes; the outer body decides about the rest.
  EXPECT_EQ(platform::RegRunAtomically([&] {
              SetText(key, "Outer", "o");
              LONG inner = platform::RegRunAtomically([&] {
                SetText(key, "Inner", "i");
                return ERROR_FILE_NOT_FOUND;
              });
              EXPECT_EQ(inner, ERROR_FILE_NOT_FOUND);
              // This read runs inside the outer transaction, so the inner level's changes must
              // already be undone when the inner call returns.
              EXPECT_EQ(GetText(key, "Inner"), "<2>");
              // A nested level that succeeds adds its changes to the outer transaction, so Joined
              // is kept along with Outer.
              return platform::RegRunAtomically([&] { return SetText(key, "Joined", "j"); });
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"A", "B", "Outer", "Joined"}));
}

// One writer of the concurrency tests: count distinct values, each written together with an increment of the
// shared counter in one transaction. Returns the number of failed transactions.
int WriteValuesAndCount(const std::string& writer, int count) {
  HKEY key = nullptr;
  // A non-zero status means that the key is unavailable, and all the planned transactions then
  // count as failed.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)) {
    return count;
  }
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = writer + "-" + std::to_string(i);
    // Reading the counter, adding one and writing it back must happen in one transaction.
    // Otherwise two writers could both read 5 and both store 6, losing an increment.
    LONG rc = platform::RegRunAtomically([&]() -> LONG {
      if (LONG status = SetText(key, name.c_str(), name)) return status;
      DWORD counter = 0, size = sizeof counter;
      LONG status = RegQueryValueExA(key, "Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&counter), &size);
      // A missing counter is normal for the first transaction: it stays 0 here and is stored as 1.
      // Another error ends the body, which also takes back the value written above.
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return status;
      return SetNumber(key, "Counter", counter + 1);
    });
    // There is no retry at this level, so a transaction turned away because of a competing writer
    // would count as a failure.
    if (rc != ERROR_SUCCESS) ++failures;
  }
  RegCloseKey(key);
  return failures;
}

// Checks that every writer's values are there and the counter saw every transaction.
void ExpectAllWritten(const std::vector<std::string>& writers, int count) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  int missing = 0;
  for (const std::string& writer : writers) {
    for (int i = 0; i < count; ++i) {
      std::string name = writer + "-" + std::to_string(i);
      // Each value's text equals its name, so data stored under the wrong name counts as missing
      // too.
      if (GetText(key, name.c_str()) != name) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
  DWORD counter = 0, size = sizeof counter;
  EXPECT_EQ(RegQueryValueExA(key, "Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&counter), &size),
            ERROR_SUCCESS);
  // With 4 writers of 100 transactions the counter must be 400. A smaller number would mean that
  // two transactions read the same old value.
  EXPECT_EQ(counter, writers.size() * count);
  // The extra one is Counter itself, so 4 writers of 100 leave 401 values.
  EXPECT_EQ(ValueNames(key, 10000).size(), 1 + writers.size() * count);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ThreadsWriteAtOnceWithoutLoss) {
  constexpr int kCount = 100;
  std::vector<std::string> writers = {"t0", "t1", "t2", "t3"};
  // Sized before the threads start, so the vector never reallocates. Each thread writes just its
  // own element, which needs no lock.
  std::vector<int> failures(writers.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < writers.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run. The
    // vectors are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] { failures[i] = WriteValuesAndCount(writers[i], kCount); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(writers.size(), 0));
  ExpectAllWritten(writers, kCount);
}

TEST_F(RegistryTest, ProcessesWriteAtOnceWithoutLoss) {
  constexpr int kCount = 200;
  // A child process cannot add to a variable of the parent, so each one reduces its number of
  // failures to an exit code, 0 for none and 1 otherwise. The parent then checks the stored data
  // itself.
  std::vector<std::string> writers = {"p0", "p1", "p2"};
  // Each writer is a process of its own, waited for by pid; one that hangs is killed after two minutes.
  skybin_test::RunInChildren(static_cast<int>(writers.size()),
                             [&](int index) { return WriteValuesAndCount(writers[index], kCount) == 0 ? 0 : 1; });
  // Read by the parent after the children have finished: 3 writers of 200 must leave a counter of
  // 600 and 601 values.
  ExpectAllWritten(writers, kCount);
}

}  // namespace
