// The registry kept in one SQLite database under the platform root: keys, values, handles and transactions.
// Threading: one connection per thread (thread_local), WAL mode and BEGIN IMMEDIATE for writers, so any thread
// of any process may call at any time; the key-handle table is shared and guarded by one mutex.
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/root.h"

namespace {

constexpr int kBusyTimeoutMs = 10000;  // how long one statement waits for a lock held by another connection
constexpr auto kRetryLimit = std::chrono::seconds(10);  // how long a call restarts after a busy answer
constexpr size_t kMaxKeyNameLength = 255;               // per key name, as on Windows
constexpr size_t kMaxValueNameLength = 16383;

// Fixed row ids of the three root keys; their rows are made with the schema.
constexpr int64_t kClassesRootId = 1;
constexpr int64_t kCurrentUserId = 2;
constexpr int64_t kLocalMachineId = 3;

// Keys form a tree by parent id; names compare without regard to ASCII case and keep the case they were made
// with. Ids are never reused (AUTOINCREMENT), so a handle to a deleted key cannot come to name a new one.
// Values keep their creation order in their row id: a replacement updates the row in place.
const char* const kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, name));"
    "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key);"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, 0, 'HKEY_CLASSES_ROOT'),"
    " (2, 0, 'HKEY_CURRENT_USER'), (3, 0, 'HKEY_LOCAL_MACHINE');"
    "COMMIT;";

// A failed SQLite call, carried out of the statement helpers to the call's transaction runner.
struct DbError {
  int code;  // SQLite result code
};

LONG _StatusOf(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

bool _IsBusy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// This thread's connection and its transaction state.
class Connection {
 public:
  ~Connection() { Close(); }

  // Opens the database of the current platform root, or reopens it when the root has moved or the process
  // has forked since it was opened. Throws DbError.
  void Ensure() {
    pid_t pid = getpid();
    if (m_db && pid != m_pid) Abandon();
    std::string path = platform::RootDir() + "/registry.db";
    if (m_db && path == m_path) return;
    Close();
    _CreateFile(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close(db);
      throw DbError{rc};
    }
    m_db = db;
    m_pid = pid;
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    try {
      Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      Exec(kSchema);
    } catch (const DbError&) {
      Close();
      throw;
    }
    m_path = path;
  }

  // Runs fixed SQL text (never built from names). Throws DbError.
  void Exec(const char* sql) {
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw DbError{rc};
  }

  // Ends whatever transaction is open, ignoring failure (SQLite may already have rolled it back).
  void RollbackQuietly() {
    if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // The prepared form of a fixed statement, made once per connection. Throws DbError.
  sqlite3_stmt* Statement(const char* sql) {
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw DbError{rc};
    m_statements.emplace(sql, stmt);
    return stmt;
  }

  sqlite3* db() const { return m_db; }
  const std::string& path() const { return m_path; }

  int depth = 0;        // RegRunAtomically levels open on this thread; calls join the transaction when > 0
  bool broken = false;  // the outer transaction was lost (SQLite rolled it back); it can only end in a rollback

 private:
  static void _CreateFile(const std::string& path) {
    // Made here with mode 0600 so the database never exists with looser rights; SQLite gives its -wal and
    // -shm files the database file's mode.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);  // undo a restrictive umask that would leave the owner without write access
      close(fd);
    } else if (errno != EEXIST) {
      throw DbError{SQLITE_CANTOPEN};
    }
  }

  void Close() {
    for (auto& entry : m_statements) sqlite3_finalize(entry.second);
    m_statements.clear();
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
    m_path.clear();
    depth = 0;
    broken = false;
  }

  // A connection inherited through fork() belongs to the parent: it is dropped without touching its files.
  void Abandon() {
    m_statements.clear();
    m_db = nullptr;
    m_path.clear();
    depth = 0;
    broken = false;
  }

  sqlite3* m_db = nullptr;
  std::string m_path;                                           // database file m_db was opened on
  pid_t m_pid = 0;                                              // process that opened m_db
  std::unordered_map<const char*, sqlite3_stmt*> m_statements;  // keyed by the SQL literal
};

thread_local Connection t_connection;

// One use of a cached statement: binds, steps and reads columns; resets the statement when done.
class Query {
 public:
  Query(Connection& connection, const char* sql) : m_stmt(connection.Statement(sql)) {}
  ~Query() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, int64_t value) {
    Check(sqlite3_bind_int64(m_stmt, index, value));
    return *this;
  }
  Query& Bind(int index, const std::string& text) {
    Check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Query& BindBlob(int index, const BYTE* data, DWORD size) {
    // A zero-length blob, not NULL, for empty data.
    Check(size == 0 ? sqlite3_bind_zeroblob(m_stmt, index, 0)
                    : sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_TRANSIENT));
    return *this;
  }
  // True when a row is ready, false when the statement has finished. Throws DbError.
  bool Step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError{rc};
  }
  int64_t Int(int column) { return sqlite3_column_int64(m_stmt, column); }
  std::string Text(int column) {
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
  }
  std::vector<BYTE> Blob(int column) {
    const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, column));
    size_t size = static_cast<size_t>(sqlite3_column_bytes(m_stmt, column));
    return data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>();
  }

 private:
  static void Check(int rc) {
    if (rc != SQLITE_OK) throw DbError{rc};
  }
  sqlite3_stmt* m_stmt;
};

// ---- key handles ----

struct KeyHandle {
  int64_t id;          // row id of the key
  std::string dbPath;  // database the id belongs to
};

std::mutex g_handleMutex;  // guards g_handles and g_nextHandle
std::unordered_map<uintptr_t, KeyHandle> g_handles;
uintptr_t g_nextHandle = 0x10000;

HKEY _RegisterKey(int64_t id, const std::string& dbPath) {
  std::lock_guard<std::mutex> lock(g_handleMutex);
  // Values only grow, so a closed handle is never handed out again; the root constants are skipped.
  do {
    g_nextHandle += 8;
  } while (g_nextHandle >= 0x80000000u && g_nextHandle < 0x80000100u);
  g_handles.emplace(g_nextHandle, KeyHandle{id, dbPath});
  return reinterpret_cast<HKEY>(g_nextHandle);
}

bool _IsRootKey(HKEY key) { return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE; }

// The row id of a live key handle, checked to exist in the open transaction.
// Returns ERROR_INVALID_HANDLE, ERROR_KEY_DELETED or ERROR_SUCCESS.
LONG _ResolveKey(Connection& connection, HKEY key, int64_t* id) {
  if (_IsRootKey(key)) {
    *id = key == HKEY_CLASSES_ROOT ? kClassesRootId : key == HKEY_CURRENT_USER ? kCurrentUserId : kLocalMachineId;
    return ERROR_SUCCESS;
  }
  {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == g_handles.end() || it->second.dbPath != connection.path()) return ERROR_INVALID_HANDLE;
    *id = it->second.id;
  }
  Query query(connection, "SELECT 1 FROM keys WHERE id = ?1");
  return query.Bind(1, *id).Step() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// ---- paths ----

// Splits a backslash path into key names. Null or empty gives no names (the key itself); one trailing
// backslash is ignored. A leading backslash gives ERROR_BAD_PATHNAME (as Windows refuses it when creating);
// any other empty name (a doubled backslash) or a name over 255 characters gives ERROR_INVALID_PARAMETER.
LONG _SplitPath(LPCSTR path, std::vector<std::string>* names) {
  names->clear();
  if (!path) return ERROR_SUCCESS;
  std::string text(path);
  if (text.size() > 1 && text.back() == '\\') text.pop_back();
  if (text.empty()) return ERROR_SUCCESS;
  if (text.front() == '\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\\', start);
    std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (name.empty() || name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    names->push_back(std::move(name));
    if (end == std::string::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

// The child of parent with that name (any case), or 0.
int64_t _FindChild(Connection& connection, int64_t parent, const std::string& name) {
  Query query(connection, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
  return query.Bind(1, parent).Bind(2, name).Step() ? query.Int(0) : 0;
}

// Walks names down from base. Returns ERROR_FILE_NOT_FOUND when a key on the way is missing.
LONG _WalkPath(Connection& connection, int64_t base, const std::vector<std::string>& names, int64_t* id) {
  int64_t current = base;
  for (const std::string& name : names) {
    current = _FindChild(connection, current, name);
    if (current == 0) return ERROR_FILE_NOT_FOUND;
  }
  *id = current;
  return ERROR_SUCCESS;
}

LONG _CheckValueName(LPCSTR name) {
  return (name && strlen(name) > kMaxValueNameLength) ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

std::string _ValueName(LPCSTR name) { return name ? std::string(name) : std::string(); }

// ---- transactions ----

// Runs body(connection) -> status inside the caller's RegRunAtomically as a savepoint of its own, so a failed
// call leaves no partial change behind while the outer transaction goes on.
template <class Body>
LONG _RunNested(Connection& connection, Body& body) {
  if (connection.broken) return ERROR_REGISTRY_IO_FAILED;
  LONG status;
  try {
    connection.Exec("SAVEPOINT registry_call");
  } catch (const DbError& error) {
    if (sqlite3_get_autocommit(connection.db())) connection.broken = true;
    return _StatusOf(error.code);
  }
  try {
    status = body(connection);
    if (status == ERROR_SUCCESS) connection.Exec("RELEASE registry_call");
  } catch (const DbError& error) {
    status = _StatusOf(error.code);
  } catch (const std::bad_alloc&) {
    status = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    status = ERROR_GEN_FAILURE;
  }
  if (status != ERROR_SUCCESS) {
    try {
      connection.Exec("ROLLBACK TO registry_call; RELEASE registry_call");
    } catch (...) {
      connection.broken = true;
    }
  }
  if (sqlite3_get_autocommit(connection.db())) connection.broken = true;
  return status;
}

// Runs body(connection) -> status as one transaction of this thread: it commits when body returns
// ERROR_SUCCESS and rolls back otherwise. A busy database restarts the whole call for a bounded time, so body
// must do nothing outside the database that a restart would repeat. Inside RegRunAtomically the call joins
// the open transaction instead. Never throws.
template <class Body>
LONG _RunCall(bool write, Body&& body) {
  Connection& connection = t_connection;
  if (connection.depth > 0) return _RunNested(connection, body);
  auto deadline = std::chrono::steady_clock::now() + kRetryLimit;
  for (int attempt = 0;; ++attempt) {
    int busyCode = SQLITE_OK;
    try {
      connection.Ensure();
      connection.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
      LONG status = body(connection);
      if (status == ERROR_SUCCESS) {
        connection.Exec("COMMIT");
      } else {
        connection.RollbackQuietly();
      }
      return status;
    } catch (const DbError& error) {
      connection.RollbackQuietly();
      if (!_IsBusy(error.code)) return _StatusOf(error.code);
      busyCode = error.code;
    } catch (const std::bad_alloc&) {
      connection.RollbackQuietly();
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
      connection.RollbackQuietly();
      return ERROR_GEN_FAILURE;
    }
    if (std::chrono::steady_clock::now() >= deadline) return _StatusOf(busyCode);
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 8));
  }
}

// Copies a name into a caller's buffer with Win32 enumeration sizes: *size is the buffer size in characters
// including the terminator on entry and the name length without it on return.
LONG _CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
  if (static_cast<uint64_t>(*size) < name.size() + 1) return ERROR_MORE_DATA;
  memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Hands value data out with Win32 query sizes: data null asks only for the size; a short buffer gets
// ERROR_MORE_DATA and the size needed, its contents untouched.
LONG _CopyData(const std::vector<BYTE>& value, LPBYTE data, LPDWORD size) {
  DWORD needed = static_cast<DWORD>(value.size());
  if (!data) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) memcpy(data, value.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int64_t id = 0;
  std::string dbPath;
  LONG status = _RunCall(false, [&](Connection& connection) -> LONG {
    std::vector<std::string> names;
    int64_t base = 0;
    LONG rc = _SplitPath(subKey, &names);
    if (rc == ERROR_SUCCESS) rc = _ResolveKey(connection, hKey, &base);
    if (rc == ERROR_SUCCESS) rc = _WalkPath(connection, base, names, &id);
    dbPath = connection.path();
    return rc;
  });
  if (status == ERROR_SUCCESS) {
    try {
      *result = _RegisterKey(id, dbPath);
    } catch (...) {
      status = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return status;
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options, REGSAM access,
                     void* security, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int64_t id = 0;
  bool created = false;
  std::string dbPath;
  LONG status = _RunCall(true, [&](Connection& connection) -> LONG {
    std::vector<std::string> names;
    created = false;
    LONG rc = _SplitPath(subKey, &names);
    if (rc == ERROR_SUCCESS) rc = _ResolveKey(connection, hKey, &id);
    if (rc != ERROR_SUCCESS) return rc;
    for (const std::string& name : names) {
      int64_t child = _FindChild(connection, id, name);
      created = child == 0;
      if (created) {
        Query insert(connection, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
        insert.Bind(1, id).Bind(2, name).Step();
        child = sqlite3_last_insert_rowid(connection.db());
      }
      id = child;
    }
    dbPath = connection.path();
    return ERROR_SUCCESS;
  });
  if (status == ERROR_SUCCESS) {
    try {
      *result = _RegisterKey(id, dbPath);
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return status;
}

LONG RegCloseKey(HKEY hKey) {
  if (_IsRootKey(hKey)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_handleMutex);
  return g_handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (LONG rc = _CheckValueName(valueName)) return rc;
  return _RunCall(false, [&](Connection& connection) -> LONG {
    int64_t key = 0;
    if (LONG rc = _ResolveKey(connection, hKey, &key)) return rc;
    Query query(connection, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    if (!query.Bind(1, key).Bind(2, _ValueName(valueName)).Step()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = static_cast<DWORD>(query.Int(0));
    return _CopyData(query.Blob(1), data, size);
  });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_NOACCESS;
  if (LONG rc = _CheckValueName(valueName)) return rc;
  return _RunCall(true, [&](Connection& connection) -> LONG {
    int64_t key = 0;
    if (LONG rc = _ResolveKey(connection, hKey, &key)) return rc;
    std::string name = _ValueName(valueName);
    {
      Query update(connection, "UPDATE vals SET type = ?3, data = ?4 WHERE key = ?1 AND name = ?2");
      update.Bind(1, key).Bind(2, name).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size).Step();
    }
    if (sqlite3_changes(connection.db()) == 0) {
      Query insert(connection, "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
      insert.Bind(1, key).Bind(2, name).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size).Step();
    }
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR valueName) {
  if (LONG rc = _CheckValueName(valueName)) return rc;
  return _RunCall(true, [&](Connection& connection) -> LONG {
    int64_t key = 0;
    if (LONG rc = _ResolveKey(connection, hKey, &key)) return rc;
    {
      Query remove(connection, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
      remove.Bind(1, key).Bind(2, _ValueName(valueName)).Step();
    }
    return sqlite3_changes(connection.db()) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR subKey) {
  return _RunCall(true, [&](Connection& connection) -> LONG {
    std::vector<std::string> names;
    int64_t base = 0;
    int64_t id = 0;
    LONG rc = _SplitPath(subKey, &names);
    if (rc == ERROR_SUCCESS) rc = _ResolveKey(connection, hKey, &base);
    if (rc == ERROR_SUCCESS) rc = _WalkPath(connection, base, names, &id);
    if (rc != ERROR_SUCCESS) return rc;
    if (id == kClassesRootId || id == kCurrentUserId || id == kLocalMachineId) return ERROR_ACCESS_DENIED;
    {
      Query children(connection, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      if (children.Bind(1, id).Step()) return ERROR_ACCESS_DENIED;
    }
    Query values(connection, "DELETE FROM vals WHERE key = ?1");
    values.Bind(1, id).Step();
    Query key(connection, "DELETE FROM keys WHERE id = ?1");
    key.Bind(1, id).Step();
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR className,
                   LPDWORD classSize, FILETIME* lastWrite) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  return _RunCall(false, [&](Connection& connection) -> LONG {
    int64_t key = 0;
    if (LONG rc = _ResolveKey(connection, hKey, &key)) return rc;
    Query query(connection, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
    if (!query.Bind(1, key).Bind(2, static_cast<int64_t>(index)).Step()) return ERROR_NO_MORE_ITEMS;
    if (LONG rc = _CopyName(query.Text(0), name, nameSize)) return rc;
    if (classSize) {
      if (className && *classSize > 0) className[0] = '\0';
      *classSize = 0;
    }
    if (lastWrite) *lastWrite = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueA(HKEY hKey, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
  if (!valueName || !valueNameSize || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  return _RunCall(false, [&](Connection& connection) -> LONG {
    int64_t key = 0;
    if (LONG rc = _ResolveKey(connection, hKey, &key)) return rc;
    Query query(connection, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
    if (!query.Bind(1, key).Bind(2, static_cast<int64_t>(index)).Step()) return ERROR_NO_MORE_ITEMS;
    if (LONG rc = _CopyName(query.Text(0), valueName, valueNameSize)) return rc;
    if (type) *type = static_cast<DWORD>(query.Int(1));
    return _CopyData(query.Blob(2), data, dataSize);
  });
}

namespace platform {

LONG RegRunAtomically(const std::function<LONG()>& body) {
  Connection& connection = t_connection;
  auto runBody = [&]() -> LONG {
    try {
      return body ? body() : ERROR_INVALID_PARAMETER;
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
      return ERROR_GEN_FAILURE;
    }
  };

  if (connection.depth > 0) {
    // Joins the outer transaction; a savepoint undoes this level alone when it fails.
    auto nested = [&](Connection& c) -> LONG {
      ++c.depth;
      LONG status = runBody();
      --c.depth;
      if (status == ERROR_SUCCESS && c.broken) status = ERROR_REGISTRY_IO_FAILED;
      return status;
    };
    return _RunNested(connection, nested);
  }

  auto deadline = std::chrono::steady_clock::now() + kRetryLimit;
  for (int attempt = 0;; ++attempt) {
    try {
      connection.Ensure();
      connection.Exec("BEGIN IMMEDIATE");
      break;
    } catch (const DbError& error) {
      connection.RollbackQuietly();
      if (!_IsBusy(error.code) || std::chrono::steady_clock::now() >= deadline) return _StatusOf(error.code);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
      return ERROR_GEN_FAILURE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 8));
  }

  connection.depth = 1;
  connection.broken = false;
  LONG status = runBody();
  connection.depth = 0;
  if (status == ERROR_SUCCESS && connection.broken) status = ERROR_REGISTRY_IO_FAILED;
  connection.broken = false;
  if (status == ERROR_SUCCESS) {
    try {
      connection.Exec("COMMIT");
    } catch (const DbError& error) {
      status = _StatusOf(error.code);
    } catch (...) {
      status = ERROR_GEN_FAILURE;
    }
  }
  connection.RollbackQuietly();
  return status;
}

}  // namespace platform
