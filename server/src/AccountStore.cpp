// Accounts and sessions in SQLite; password hashes and tokens from libsodium.
// Threading: see AccountStore.h.
#include "AccountStore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <semaphore>

namespace sbServer {

namespace {

// Password hashing is memory-hard: bound how many run at once across the process.
std::counting_semaphore<2> g_hashSlots(2);

// Holds one hashing slot for a scope and gives it back on every return path; the constructor
// blocks while both slots are taken. AddAccount and Login take a slot while they do not hold
// m_dbMutex, so waiting there does not stall database work.
class HashSlot {
 public:
  HashSlot() { g_hashSlots.acquire(); }
  ~HashSlot() { g_hashSlots.release(); }
};

// Runs at every Open, hence IF NOT EXISTS. NOCASE makes "Bob" and "bob" the same name, both for
// the UNIQUE check and for lookups by name. Generated account ids start at 1, which lets Login use
// 0 for "not found".
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL UNIQUE COLLATE NOCASE, hash TEXT NOT NULL, quota INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sessions(sid TEXT PRIMARY KEY, sst_hash BLOB NOT NULL,"
    " account INTEGER NOT NULL, last_used INTEGER NOT NULL);"
    // Bytes held by each account's plain files; an account without a row is counted on its first use.
    "CREATE TABLE IF NOT EXISTS usage(account INTEGER PRIMARY KEY, bytes INTEGER NOT NULL);"
    // One row: whether the usage rows are whole (1) or held by a running service, or left by one that broke off (0).
    "CREATE TABLE IF NOT EXISTS usage_state(id INTEGER PRIMARY KEY CHECK(id = 1), whole INTEGER NOT NULL);";

// One use of a prepared statement: reset and unbound again at the end of the scope.
class Statement {
 public:
  // The statement may be null when preparing failed, so callers check Ok before any other call. It
  // stays owned by the store's cache, and two live objects for the same SQL would disturb each
  // other.
  explicit Statement(sqlite3_stmt* statement) : m_pStatement(statement) {}
  ~Statement() {
    if (m_pStatement) {
      // Without the reset, a SELECT that stopped at a row would keep its read transaction open.
      // Clearing the bindings keeps one call's values out of the next use of the cached statement.
      sqlite3_reset(m_pStatement);
      sqlite3_clear_bindings(m_pStatement);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return m_pStatement != nullptr; }
  void Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the call.
    // Parameter indexes start at 1, column indexes at 0.
    sqlite3_bind_text(m_pStatement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int index, const unsigned char* data, int size) {
    sqlite3_bind_blob(m_pStatement, index, data, size, SQLITE_TRANSIENT);
  }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(m_pStatement, index, value); }
  int Step() { return sqlite3_step(m_pStatement); }
  int64_t Int(int column) { return sqlite3_column_int64(m_pStatement, column); }
  std::string Text(int column) {
    // The text is fetched before its size, because fetching may convert the value and the size
    // must be that of the converted form. The copy is needed since the pointer ends with the next
    // step or reset. NULL reads as empty.
    const unsigned char* text = sqlite3_column_text(m_pStatement, column);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(m_pStatement, column))
                : std::string();
  }
  std::string Blob(int column) {
    const void* data = sqlite3_column_blob(m_pStatement, column);
    return data ? std::string(static_cast<const char*>(data), sqlite3_column_bytes(m_pStatement, column))
                : std::string();
  }

 private:
  sqlite3_stmt* m_pStatement = nullptr;
};

std::string _RandomToken() {
  // 16 random bytes become 32 hex digits plus the terminator, 33 characters in all. That keeps a
  // sid within the 64 characters CheckSession accepts.
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// The stored form of an sst: its keyless BLAKE2b digest, so a copy of the database opens no session.
std::string _TokenDigest(const std::string& token) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  // The size is passed explicitly because the raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool _IsAcceptedAccountName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == ' ' || name.back() == ' ') return false;
  // The limit of 64 above counts bytes, not characters. Reading the bytes as unsigned lets those
  // of UTF-8 text, 128 and up, pass; as signed char they would be negative and refused as control
  // characters.
  for (unsigned char c : name)
    if (c < 32 || c == 127) return false;
  return true;
}

// The resulting text carries its own salt and limits, so verification needs nothing else. It fails
// mainly when the memory demanded by the strength cannot be had.
bool _HashPassword(const std::string& password, PasswordStrength strength, std::string& hash) {
  char text[crypto_pwhash_STRBYTES];
  HashSlot slot;
  if (crypto_pwhash_str(text, password.data(), password.size(), strength.opsLimit, strength.memLimit) != 0)
    return false;
  hash = text;
  return true;
}

}  // namespace

PasswordStrength PasswordStrength::Interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordStrength PasswordStrength::Minimum() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

AccountStore::AccountStore(std::function<int64_t()> clock) : m_clock(std::move(clock)) {}

AccountStore::~AccountStore() {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_pDb) return;
  // If usage was not taken over, or a record failed, the mark is left alone. After a take-over it
  // is then still 0, and the next run drops the rows and counts again.
  if (m_bUsageTaken && m_bUsageSound) {
    // The rows hold every change of this run; they must be on disk as whole before the mark says so.
    sqlite3_exec(m_pDb, "PRAGMA synchronous=FULL; UPDATE usage_state SET whole = 1 WHERE id = 1;", nullptr, nullptr,
                 nullptr);
  }
  // Statements go first, since sqlite3_close refuses to close a connection that still has some.
  for (auto& prepared : m_prepared) sqlite3_finalize(prepared.second);
  m_prepared.clear();
  sqlite3_close(m_pDb);
}

// Compiles each SQL text once and keeps it until the destructor. The caller must hold m_dbMutex. A
// failure is not cached, so the next call tries again.
sqlite3_stmt* AccountStore::_Prepared(const char* sql) {
  auto found = m_prepared.find(sql);
  if (found != m_prepared.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(m_pDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  m_prepared.emplace(sql, statement);
  return statement;
}

// Uses the clock given to the constructor, or the system's Unix time in seconds if that is empty.
int64_t AccountStore::Now() const { return m_clock ? m_clock() : static_cast<int64_t>(time(nullptr)); }

bool AccountStore::Open(const std::string& path, PasswordStrength strength, std::string& error) {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) {
    error = "libsodium cannot start";
    return false;
  }
  // Create the file ourselves so that it is private from its first byte; SQLite gives its journal files the
  // same mode.
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // The mode given to open counts only for a new file; this also narrows one that already existed.
  fchmod(file, 0600);
  close(file);

  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (m_pDb) {
    error = "the store is already open";
    return false;
  }
  // NOMUTEX turns off SQLite's own locking of the connection, so every use of it must hold
  // m_dbMutex.
  if (sqlite3_open_v2(path.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle, which supplies the error text and must be closed.
    // Setting it back to null afterwards is what tells the other methods that the store is not
    // open.
    error = "cannot open database " + path + ": " + (m_pDb ? sqlite3_errmsg(m_pDb) : "out of memory");
    sqlite3_close(m_pDb);
    m_pDb = nullptr;
    return false;
  }
  sqlite3_busy_timeout(m_pDb, 5000);
  char* message = nullptr;
  // Write-ahead log, synced at checkpoints rather than at each commit: see Open in AccountStore.h.
  if (sqlite3_exec(m_pDb, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(m_pDb, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = "cannot prepare database " + path + ": " + (message ? message : sqlite3_errmsg(m_pDb));
    sqlite3_free(message);
    sqlite3_close(m_pDb);
    m_pDb = nullptr;
    return false;
  }
  m_strength = strength;
  // The hash of a random password that is kept nowhere. Login verifies against it when the name is
  // unknown, so it needs the same strength as the real ones.
  std::string random = _RandomToken();
  if (!_HashPassword(random, strength, m_dummyHash)) {
    error = "cannot hash a password (out of memory?)";
    sqlite3_close(m_pDb);
    m_pDb = nullptr;
    return false;
  }
  return true;
}

AccountStore::AddResult AccountStore::AddAccount(const std::string& name, const std::string& password, uint64_t quota,
                                                 int64_t& id) {
  id = 0;
  if (!_IsAcceptedAccountName(name)) return AddResult::kBadName;
  if (password.empty() || password.size() > 4096) return AddResult::kBadPassword;
  // SQLite integers are signed 64-bit, so a larger quota would be stored as a negative number.
  if (quota > static_cast<uint64_t>(INT64_MAX)) return AddResult::kFailed;
  std::string hash;
  // Hashing is slow and runs before the lock is taken, so other calls go on meanwhile. A name that
  // already exists is therefore noticed only after the hash is made.
  if (!_HashPassword(password, m_strength, hash)) return AddResult::kFailed;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_pDb) return AddResult::kFailed;
  Statement insert(_Prepared("INSERT INTO accounts(name, hash, quota) VALUES(?1, ?2, ?3)"));
  if (!insert.Ok()) return AddResult::kFailed;
  insert.Bind(1, name);
  insert.Bind(2, hash);
  insert.Bind(3, static_cast<int64_t>(quota));
  int result = insert.Step();
  // The UNIQUE name was violated, also by a name that differs only in the case of ASCII letters.
  if (result == SQLITE_CONSTRAINT) return AddResult::kExists;
  if (result != SQLITE_DONE) return AddResult::kFailed;
  // Read while still holding the lock, because another insert on this connection would replace the
  // value.
  id = sqlite3_last_insert_rowid(m_pDb);
  return AddResult::kAdded;
}

// The limits are read from the stored hash, so accounts created under another strength still
// verify.
bool AccountStore::_VerifyPassword(const std::string& hash, const std::string& password) {
  HashSlot slot;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The match ignores ASCII case, and account.name receives the stored spelling. On false, account
// is left as it was.
bool AccountStore::FindAccount(const std::string& name, Account& account) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_pDb) return false;
  Statement find(_Prepared("SELECT id, name, quota FROM accounts WHERE name = ?1"));
  if (!find.Ok()) return false;
  find.Bind(1, name);
  if (find.Step() != SQLITE_ROW) return false;
  account.id = find.Int(0);
  account.name = find.Text(1);
  account.quota = static_cast<uint64_t>(find.Int(2));
  return true;
}

AccountStore::LoginResult AccountStore::Login(const std::string& name, const std::string& password, std::string& sst,
                                              std::string& sid) {
  sst.clear();
  sid.clear();
  int64_t accountId = 0;
  std::string hash;
  {
    // This scope ends before the slow password check, so the lock is not held during it. The
    // statement, declared later, is reset first, still under the lock.
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_pDb) return LoginResult::kFailed;
    Statement find(_Prepared("SELECT id, hash FROM accounts WHERE name = ?1"));
    if (!find.Ok()) return LoginResult::kFailed;
    find.Bind(1, name);
    int result = find.Step();
    if (result == SQLITE_ROW) {
      accountId = find.Int(0);
      hash = find.Text(1);
    } else if (result != SQLITE_DONE) {
      return LoginResult::kFailed;
    }
  }
  bool known = accountId != 0;
  // An unknown name costs a full verification too, and both failures return kRefused, so neither
  // the time nor the answer tells whether the account exists.
  bool matches = _VerifyPassword(known ? hash : m_dummyHash, password);
  if (!known || !matches) return LoginResult::kRefused;

  std::string newSst = _RandomToken();
  std::string newSid = _RandomToken();
  std::string digest = _TokenDigest(newSst);
  int64_t now = Now();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  // Sweeps out idle sessions of all accounts. A failure here is ignored, because CheckSession
  // applies the same limit itself: a session idle for exactly kSessionIdleSeconds is kept in both
  // places.
  Statement expire(_Prepared("DELETE FROM sessions WHERE last_used < ?1"));
  if (expire.Ok()) {
    expire.Bind(1, now - kSessionIdleSeconds);
    expire.Step();
  }
  Statement insert(_Prepared("INSERT INTO sessions(sid, sst_hash, account, last_used) VALUES(?1, ?2, ?3, ?4)"));
  if (!insert.Ok()) return LoginResult::kFailed;
  insert.Bind(1, newSid);
  insert.BindBlob(2, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  insert.Bind(3, accountId);
  insert.Bind(4, now);
  if (insert.Step() != SQLITE_DONE) return LoginResult::kFailed;
  // The tokens are handed out only once the row is stored; on every other result both stay empty.
  sst = newSst;
  sid = newSid;
  return LoginResult::kOk;
}

bool AccountStore::CheckSession(const std::string& sst, const std::string& sid, Account& account) {
  if (sst.empty() || sid.empty() || sid.size() > 64) return false;
  std::string digest = _TokenDigest(sst);
  int64_t now = Now();
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_pDb) return false;
  int64_t lastUsed = 0;
  {
    // The sid finds the row and the sst must then match its digest. Through the join, a session
    // whose account is gone finds no row.
    Statement find(
        _Prepared("SELECT s.sst_hash, s.last_used, a.id, a.name, a.quota FROM sessions s"
                  " JOIN accounts a ON a.id = s.account WHERE s.sid = ?1"));
    if (!find.Ok()) return false;
    find.Bind(1, sid);
    if (find.Step() != SQLITE_ROW) return false;
    std::string stored = find.Blob(0);
    // sodium_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence
    // the size check first.
    if (stored.size() != digest.size() || sodium_memcmp(stored.data(), digest.data(), digest.size()) != 0) return false;
    lastUsed = find.Int(1);
    account.id = find.Int(2);
    account.name = find.Text(3);
    account.quota = static_cast<uint64_t>(find.Int(4));
  }
  if (now - lastUsed > kSessionIdleSeconds) {
    Statement remove(_Prepared("DELETE FROM sessions WHERE sid = ?1"));
    if (remove.Ok()) {
      remove.Bind(1, sid);
      remove.Step();
    }
    // The account was already filled in above, so it is cleared before refusing.
    account = Account();
    return false;
  }
  // The time is written only after kSessionTouchSeconds, not on every request, so a session can
  // expire up to that much early. If the clock was set back, say from 1000 to 900, the difference
  // is -100 and the second condition stores 900; otherwise the session would outlive its idle
  // limit.
  if (now - lastUsed >= kSessionTouchSeconds || now < lastUsed) {
    Statement touch(_Prepared("UPDATE sessions SET last_used = ?1 WHERE sid = ?2"));
    if (touch.Ok()) {
      touch.Bind(1, now);
      touch.Bind(2, sid);
      touch.Step();
    }
  }
  return true;
}

void AccountStore::Logout(const std::string& sst, const std::string& sid) {
  Account ignored;
  // Both tokens must match, so a sid alone ends no session. CheckSession takes m_dbMutex itself,
  // so the lock may only be taken after it returns.
  if (!CheckSession(sst, sid, ignored)) return;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  Statement remove(_Prepared("DELETE FROM sessions WHERE sid = ?1"));
  if (!remove.Ok()) return;
  remove.Bind(1, sid);
  remove.Step();
}

// Runs under the caller's lock at the first use of the usage rows. A mark of 1 from an orderly end
// keeps the rows; a mark of 0 or none deletes them, so each account is counted anew. Either way
// the mark is 0 while this run lasts.
bool AccountStore::_TakeOverUsage() {
  if (m_bUsageTaken) return true;
  // Taken over durably before any record of this run is written: a run that breaks off must leave the mark "in
  // use" behind whatever else the disk keeps.
  sqlite3_exec(m_pDb, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  // IMMEDIATE takes the write lock at once, so no other connection can change the mark between
  // reading and replacing it. The synchronous setting cannot change inside a transaction, so it is
  // switched before and after.
  bool taken = sqlite3_exec(m_pDb, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (taken) {
    bool whole = false;
    {
      Statement state(_Prepared("SELECT whole FROM usage_state WHERE id = 1"));
      whole = state.Ok() && state.Step() == SQLITE_ROW && state.Int(0) == 1;
    }
    taken = (whole || sqlite3_exec(m_pDb, "DELETE FROM usage;", nullptr, nullptr, nullptr) == SQLITE_OK) &&
            sqlite3_exec(m_pDb, "INSERT OR REPLACE INTO usage_state(id, whole) VALUES(1, 0); COMMIT;", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
    if (!taken) sqlite3_exec(m_pDb, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(m_pDb, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  // After a failure this stays false, so the next load or store tries the take-over again.
  m_bUsageTaken = taken;
  return taken;
}

// False means that the amount is not known and must be counted, be it for a missing row, a
// negative value or a database error; bytes is then 0.
bool AccountStore::LoadUsage(int64_t account, uint64_t& bytes) {
  bytes = 0;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_pDb || !_TakeOverUsage()) return false;
  Statement find(_Prepared("SELECT bytes FROM usage WHERE account = ?1"));
  if (!find.Ok()) return false;
  find.Bind(1, account);
  if (find.Step() != SQLITE_ROW || find.Int(0) < 0) return false;
  bytes = static_cast<uint64_t>(find.Int(0));
  return true;
}

void AccountStore::StoreUsage(int64_t account, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_pDb || !_TakeOverUsage()) return;
  Statement store(_Prepared("INSERT OR REPLACE INTO usage(account, bytes) VALUES(?1, ?2)"));
  // An amount above INT64_MAX does not fit the column and is treated like a failed write.
  bool stored = store.Ok() && bytes <= static_cast<uint64_t>(INT64_MAX);
  if (stored) {
    store.Bind(1, account);
    store.Bind(2, static_cast<int64_t>(bytes));
    stored = store.Step() == SQLITE_DONE;
  }
  // A record that could not be written leaves the rows not whole at the end of the run: the next one counts.
  if (!stored) m_bUsageSound = false;
}

}  // namespace sbServer
