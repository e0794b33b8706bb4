/*
 * Keeps a backup repository on disk: blocks live as files under dataDir/blocks, named by their
 * hash, and metadata lives in one SQLite database. PutBlock checks each block against its hash
 * before storing it. AddVersion accepts a file version only when every block it lists is already
 * held and the blocks together match the declared size and hash, so blocks must be put first. Each
 * version is appended to `versions`, and `current` points each (repo, path) at its newest version.
 * Remove, Files and Restore work only through `current`, and dbMu_ serializes every use of the
 * database connection.
 */
#include "store.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "utils/hash/murmur3/murmur3.h"

namespace revozad::backupserver {

// Error kinds that other errors wrap with details through Error::Wrap.
const Error ErrInvalid = Error::New("invalid request");
const Error ErrWrongHash = Error::New("wrong hash");
const Error ErrMissingBlocks = Error::New("missing blocks");
const Error ErrNotFound = Error::New("not found");

namespace fs = std::filesystem;

namespace {

// Only the exact length is accepted, and only lowercase digits: "AB" fails where "ab" passes.
bool IsLowerHex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Block lists are kept as one text column, hashes joined by newlines.
std::string JoinBlocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += '\n';
    out += b;
  }
  return out;
}

// Reverses JoinBlocks: an empty column gives an empty list, and "x\ny" gives {"x","y"}. The round
// trip holds because hashes never contain a newline.
std::vector<std::string> SplitBlocks(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Error SQLError(sqlite3* db, std::string_view what) {
  return Error::Format("sqlite: {}: {}", what, sqlite3_errmsg(db));
}

// One prepared statement; parameters are bound, never spliced into the text.
class Stmt {
 public:
  // When prepare fails, the statement stays null and the error is kept, so later Bind, Next and
  // Run calls fall through to that error.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      err_ = SQLError(db, "prepare");
      stmt_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the text, so the string_view may die right after the call.
  // Parameter indexes start at 1 and match ?1, ?2 in the SQL. The first error sticks, and later
  // binds are skipped.
  Stmt& Bind(int i, std::string_view text) {
    if (stmt_ != nullptr && !err_ &&
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
      err_ = SQLError(db_, "bind");
    }
    return *this;
  }
  // Follows the same rule as the text overload: it is skipped once an error is held, and its own
  // failure becomes the held error.
  Stmt& Bind(int i, std::int64_t v) {
    if (stmt_ != nullptr && !err_ && sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) {
      err_ = SQLError(db_, "bind");
    }
    return *this;
  }

  // True while rows come; false when done. Errors go to error().
  bool Next() {
    if (err_ || stmt_ == nullptr) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err_ = SQLError(db_, "step");
    return false;
  }
  // Runs a statement that returns no rows.
  Error Run() {
    // Steps until the statement is done or fails, then returns the first error met, if any.
    while (Next()) {
    }
    return err_;
  }
  const Error& error() const { return err_; }

  // The byte count is read after the text pointer, and the copy uses that length rather than
  // stopping at a NUL. A NULL column gives "".
  std::string Text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, col));
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Error err_;
};

// WAL with synchronous=FULL makes each commit durable, and busy_timeout waits up to 10 s on a
// locked database. `versions` is only ever appended to. `current` holds one row per (repo, path)
// naming the live version. The UNIQUE token means no two logins can share a token.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
PRAGMA busy_timeout=10000;
CREATE TABLE IF NOT EXISTS users(
  login TEXT PRIMARY KEY,
  token TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS repositories(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS versions(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo TEXT NOT NULL,
  path TEXT NOT NULL,
  type INTEGER NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL,
  blocks TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS current(
  repo TEXT NOT NULL,
  path TEXT NOT NULL,
  version INTEGER NOT NULL,
  PRIMARY KEY(repo, path)) WITHOUT ROWID;
)sql";

// Runs one or more statements with no bound parameters, and frees SQLite's message after copying
// it into the Error.
Error Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = Error::Format("sqlite: {}", msg != nullptr ? msg : "exec failed");
    sqlite3_free(msg);
    return err;
  }
  return {};
}

// Succeeds when the folder already exists.
Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::FromCode(ec, "create " + dir);
  return {};
}

}  // namespace

// A block hash is 64 lowercase hex digits and a file hash is 32.
bool IsBlockHash(std::string_view hash) { return IsLowerHex(hash, 64); }
bool IsFileHash(std::string_view hash) { return IsLowerHex(hash, 32); }

// Splits on '/' and '\\' and rejects any empty, "." or ".." part. The loop runs while start <=
// size, so a trailing separator yields one more empty part: "a/" fails, as do "a//b" and "a/../b",
// while "a\\b" passes as two parts.
bool IsSafePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  // Backslashes count as separators too: the agents run on Windows, where a
  // name cannot hold one.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Returns 2n hex digits, so RandomHex(16) gives a 32-digit repository id. In the fallback, the
// bytes repeat every 8 positions because they come from one 64-bit clock reading.
std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    // Never expected; fall back to a clock-seeded value rather than fail.
    auto t =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * (i % 8)));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Creates dataDir, blocks and blocks/tmp, then opens or creates metadata.sqlite and applies the
// schema. Every statement there uses IF NOT EXISTS, so reopening an existing store keeps its data.
Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  if (dataDir.empty()) return Unexpected(Error::New("store: no data folder"));
  for (const std::string& dir : {dataDir, dataDir + "/blocks", dataDir + "/blocks/tmp"}) {
    if (Error err = MakeDirs(dir)) return Unexpected(err);
  }
  sqlite3* db = nullptr;
  std::string dbPath = dataDir + "/metadata.sqlite";
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // A failed open can still return a handle, which is closed here after its message has been
    // read.
    Error err = SQLError(db, "open " + dbPath);
    sqlite3_close(db);
    return Unexpected(err);
  }
  if (Error err = Exec(db, kSchema)) {
    sqlite3_close(db);
    return Unexpected(err);
  }
  return std::unique_ptr<Store>(new Store(dataDir, db));
}

Store::Store(std::string dataDir, sqlite3* db)
    : dataDir_(std::move(dataDir)),
      blocksDir_(dataDir_ + "/blocks"),
      tmpDir_(dataDir_ + "/blocks/tmp"),
      db_(db) {}

Store::~Store() { sqlite3_close(db_); }

// Clears the temporary folder of files left by interrupted block writes. Errors are ignored.
void Store::RemoveLeftovers() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmpDir_, ec)) fs::remove(entry.path(), ec);
}

// For a hash starting "ab12", this gives blocks/ab/12/ab12…. The hash must already have passed
// IsBlockHash, since only then are the first four characters there.
std::string Store::blockPath(std::string_view hash) const {
  // Two levels of 256 folders keep each folder small.
  return fmt::format("{}/{}/{}/{}", blocksDir_, hash.substr(0, 2), hash.substr(2, 2), hash);
}

bool Store::HasBlock(std::string_view hash) const {
  if (!IsBlockHash(hash)) return false;
  std::error_code ec;
  return fs::is_regular_file(blockPath(hash), ec);
}

// Checks run in this order: format, then length, then the content hash. Only then is an
// already-held block accepted, so a duplicate put is a no-op but never skips verification.
Error Store::PutBlock(std::string_view hash, std::string_view content, std::uint32_t length) {
  if (!IsBlockHash(hash)) return Error::Wrap("{}: block hash is not 64 hex digits", ErrInvalid);
  if (content.size() != length) {
    return Error::Wrap("{}: block of {} bytes declares length {}", ErrInvalid, content.size(),
                       length);
  }
  auto sum = murmur3::BlockHash(content);
  if (std::string_view(sum.data(), sum.size()) != hash) {
    return Error::Wrap("{}: block content does not match {}", ErrWrongHash, hash);
  }
  if (HasBlock(hash)) return {};

  std::string final = blockPath(hash);
  if (Error err = MakeDirs(final.substr(0, final.rfind('/')))) return err;
  // The random suffix keeps two concurrent puts of the same block from writing one temp file. The
  // content is synced before it is moved to its final path, so a block file never appears half
  // written.
  std::string tmp = fmt::format("{}/{}.{}.tmp", tmpDir_, hash, RandomHex(8));
  auto file = platform::OpenWritable(tmp, {});
  if (!file) return file.error();
  Error err = (*file)->Write(content);
  if (!err) err = (*file)->Sync();
  // A close error is reported only when nothing failed before it. On any failure the temp file is
  // removed.
  if (Error closeErr = (*file)->Close(); !err) err = closeErr;
  if (!err) err = platform::ReplaceFile(tmp, final);
  if (err) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return err;
}

Result<std::string> Store::ReadBlock(std::string_view hash) const {
  if (!IsBlockHash(hash)) return Unexpected(Error::Wrap("{}: bad block hash", ErrInvalid));
  return platform::ReadWholeFile(blockPath(hash));
}

// Returns ErrNotFound when the login has no row and the SQL error when the query fails.
Result<std::string> Store::Token(const std::string& login) const {
  std::lock_guard lock(dbMu_);
  Stmt q(db_, "SELECT token FROM users WHERE login = ?1");
  q.Bind(1, login);
  if (q.Next()) return q.Text(0);
  if (q.error()) return Unexpected(q.error());
  return Unexpected(ErrNotFound);
}

// This is an upsert on login. A token already held by another login breaks the UNIQUE rule, and
// Run returns that error.
Error Store::SetToken(const std::string& login, const std::string& token) {
  std::lock_guard lock(dbMu_);
  Stmt q(db_,
         "INSERT INTO users(login, token) VALUES(?1, ?2) "
         "ON CONFLICT(login) DO UPDATE SET token = excluded.token");
  return q.Bind(1, login).Bind(2, token).Run();
}

// The id is drawn before the lock is taken. A rare clash with an existing id fails the PRIMARY KEY
// insert and is returned as an error.
Result<std::string> Store::CreateRepository(const std::string& owner, const std::string& name) {
  std::string id = RandomHex(16);
  std::lock_guard lock(dbMu_);
  Stmt q(db_, "INSERT INTO repositories(id, name, owner, created) VALUES(?1, ?2, ?3, ?4)");
  if (Error err = q.Bind(1, id).Bind(2, name).Bind(3, owner).Bind(4, NowSeconds()).Run()) {
    return Unexpected(err);
  }
  return id;
}

Result<std::string> Store::RepositoryOwner(const std::string& id) const {
  std::lock_guard lock(dbMu_);
  Stmt q(db_, "SELECT owner FROM repositories WHERE id = ?1");
  q.Bind(1, id);
  if (q.Next()) return q.Text(0);
  if (q.error()) return Unexpected(q.error());
  return Unexpected(ErrNotFound);
}

// All validation reads blocks without dbMu_ and runs before the transaction begins. For a file
// with blocks of 3 and 5 bytes, v.size must be 8, and v.hash must equal the 128-bit hash of those
// 8 bytes read in list order.
Result<std::uint64_t> Store::AddVersion(const NewVersion& v) {
  if (!IsSafePath(v.path)) return Unexpected(Error::Wrap("{}: unsafe path", ErrInvalid));
  if (v.type == kTypeFolder) {
    if (!v.blocks.empty() || v.size != 0 || !v.hash.empty()) {
      return Unexpected(Error::Wrap("{}: a folder has no blocks, size or hash", ErrInvalid));
    }
  } else if (v.type == kTypeFile) {
    if (!IsFileHash(v.hash)) {
      return Unexpected(Error::Wrap("{}: file hash is not 32 hex digits", ErrInvalid));
    }
    for (const auto& b : v.blocks) {
      if (!IsBlockHash(b)) return Unexpected(Error::Wrap("{}: bad block hash", ErrInvalid));
      if (!HasBlock(b))
        return Unexpected(Error::Wrap("{}: block {} is not held", ErrMissingBlocks, b));
    }
    // The blocks must add up to the announced content.
    auto hasher = murmur3::New128();
    std::uint64_t size = 0;
    for (const auto& b : v.blocks) {
      auto content = ReadBlock(b);
      if (!content) return Unexpected(content.error());
      hasher->Write(*content);
      size += content->size();
    }
    if (size != v.size) {
      return Unexpected(
          Error::Wrap("{}: blocks hold {} bytes, version says {}", ErrWrongHash, size, v.size));
    }
    if (hasher->SumStr() != v.hash) {
      return Unexpected(Error::Wrap("{}: blocks do not hash to {}", ErrWrongHash, v.hash));
    }
  } else {
    return Unexpected(Error::Wrap("{}: unknown version type {}", ErrInvalid, v.type));
  }
  // Sizes are stored in a signed 64-bit column.
  if (v.size > static_cast<std::uint64_t>(INT64_MAX)) {
    return Unexpected(Error::Wrap("{}: size too large", ErrInvalid));
  }

  std::lock_guard lock(dbMu_);
  // BEGIN IMMEDIATE takes the write lock at once, so the version row and its `current` pointer are
  // committed together or not at all.
  if (Error err = Exec(db_, "BEGIN IMMEDIATE")) return Unexpected(err);
  Stmt ins(db_,
           "INSERT INTO versions(repo, path, type, size, hash, blocks, created) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  Error err = ins.Bind(1, v.repoId)
                  .Bind(2, v.path)
                  .Bind(3, static_cast<std::int64_t>(v.type))
                  .Bind(4, static_cast<std::int64_t>(v.size))
                  .Bind(5, v.hash)
                  .Bind(6, JoinBlocks(v.blocks))
                  .Bind(7, NowSeconds())
                  .Run();
  // This is read under dbMu_ right after the insert, so it is this insert's row id. It is used
  // only when the insert succeeded.
  auto id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
  if (!err) {
    Stmt cur(db_,
             "INSERT INTO current(repo, path, version) VALUES(?1, ?2, ?3) "
             "ON CONFLICT(repo, path) DO UPDATE SET version = excluded.version");
    // Adding the same path again keeps the older version rows and moves `current` to the new id.
    err = cur.Bind(1, v.repoId).Bind(2, v.path).Bind(3, static_cast<std::int64_t>(id)).Run();
  }
  if (err) {
    (void)Exec(db_, "ROLLBACK");
    return Unexpected(err);
  }
  if (Error commit = Exec(db_, "COMMIT")) {
    (void)Exec(db_, "ROLLBACK");
    return Unexpected(commit);
  }
  return id;
}

// Drops paths from `current` only, so their versions and blocks stay stored. It returns how many
// paths were removed, or ErrNotFound when there were none.
Result<std::uint64_t> Store::Remove(const std::string& repoId, const std::string& path) {
  if (path.empty()) return Unexpected(Error::Wrap("{}: empty path", ErrInvalid));
  std::lock_guard lock(dbMu_);
  // Everything below "p" sorts between "p/" and "p0", since '0' follows '/'.
  Stmt q(db_,
         "DELETE FROM current WHERE repo = ?1 AND "
         "(path = ?2 OR (path >= ?2 || '/' AND path < ?2 || '0'))");
  // `||` binds tighter than the comparisons, giving path >= 'p/' AND path < 'p0'. With path "a",
  // this removes "a", "a/b" and "a/c/d" but not "ab" or "a.txt", because '.' sorts before '/'.
  if (Error err = q.Bind(1, repoId).Bind(2, path).Run()) return Unexpected(err);
  auto n = static_cast<std::uint64_t>(sqlite3_changes(db_));
  if (n == 0) return Unexpected(ErrNotFound);
  return n;
}

// Lists only the live version of each path, in path order, with its block list split back into
// hashes.
Result<std::vector<StoredFile>> Store::Files(const std::string& repoId) const {
  std::lock_guard lock(dbMu_);
  Stmt q(db_,
         "SELECT v.path, v.type, v.size, v.hash, v.blocks, v.id FROM current c "
         "JOIN versions v ON v.id = c.version WHERE c.repo = ?1 ORDER BY c.path");
  q.Bind(1, repoId);
  std::vector<StoredFile> out;
  while (q.Next()) {
    out.push_back(StoredFile{q.Text(0), static_cast<std::uint32_t>(q.Int(1)),
                             static_cast<std::uint64_t>(q.Int(2)), q.Text(3),
                             SplitBlocks(q.Text(4)), static_cast<std::uint64_t>(q.Int(5))});
  }
  if (q.error()) return Unexpected(q.error());
  return out;
}

// Works through Files in path order. Each file's blocks are written to target.restoring and hashed
// as they are written. The file is moved into place only after its size and hash match what was
// stored. The first error removes that temp file and stops the restore, while files already
// restored stay in outDir.
Result<RestoreStats> Store::Restore(const std::string& repoId, const std::string& outDir) const {
  auto files = Files(repoId);
  if (!files) return Unexpected(files.error());
  if (Error err = MakeDirs(outDir)) return Unexpected(err);
  RestoreStats stats;
  for (const StoredFile& f : *files) {
    if (!IsSafePath(f.path)) return Unexpected(Error::Format("restore: unsafe path {}", f.path));
    std::string target = outDir + "/" + f.path;
    if (f.type == kTypeFolder) {
      if (Error err = MakeDirs(target)) return Unexpected(err);
      ++stats.folders;
      continue;
    }
    // The parent is created even when no folder entry for it is listed.
    if (Error err = MakeDirs(fs::path(target).parent_path().string())) return Unexpected(err);
    std::string tmp = target + ".restoring";
    auto out = platform::OpenWritable(tmp, {});
    if (!out) return Unexpected(out.error());
    auto hasher = murmur3::New128();
    std::uint64_t size = 0;
    Error err;
    for (const auto& b : f.blocks) {
      auto content = ReadBlock(b);
      if (!content) {
        err = Error::Wrap("restore {}: block {}: {}", f.path, b, content.error());
        break;
      }
      hasher->Write(*content);
      size += content->size();
      if ((err = (*out)->Write(*content))) break;
    }
    if (Error closeErr = (*out)->Close(); !err) err = closeErr;
    if (!err && (size != f.size || hasher->SumStr() != f.hash)) {
      err = Error::Format("restore {}: rebuilt content does not match its size and hash", f.path);
    }
    if (!err) err = platform::ReplaceFile(tmp, target);
    if (err) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return Unexpected(err);
    }
    ++stats.files;
    stats.bytes += size;
  }
  return stats;
}

}  // namespace revozad::backupserver
