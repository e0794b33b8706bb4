// What the reference backup server keeps: blocks as files named by their
// hash under sharded folders, and users, repositories and file versions in
// SQLite. Every check that decides whether a block or a version is accepted
// lives here, so the program's restore and the server agree on the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

struct sqlite3;

namespace revozad::backupserver {

// Refusals, recognised with Is(); the server turns each into an answer type.
extern const Error ErrInvalid;        // malformed input: INVALID_REQUEST
extern const Error ErrWrongHash;      // content and hash disagree: WRONG_HASH
extern const Error ErrMissingBlocks;  // a version names unknown blocks: INVALID_REQUEST
extern const Error ErrNotFound;       // nothing at that path or id: FILE_NOT_FOUND

// Type numbers of a file version.
inline constexpr std::uint32_t kTypeFolder = 0;
inline constexpr std::uint32_t kTypeFile = 1;

// One current entry of a repository.
struct StoredFile {
  std::string path;
  std::uint32_t type = kTypeFile;
  std::uint64_t size = 0;
  std::string hash;                 // 32 digits; empty for a folder
  std::vector<std::string> blocks;  // 64-digit hashes in file order
  std::uint64_t version = 0;
};

// The version a client asks to record (the fields of a FileVersion).
struct NewVersion {
  std::string repoId;
  std::string path;
  std::uint32_t type = kTypeFile;
  std::uint64_t size = 0;
  std::string hash;
  std::vector<std::string> blocks;
};

struct RestoreStats {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
};

// True for 64 lower-case hexadecimal digits.
bool IsBlockHash(std::string_view hash);
// True for 32 lower-case hexadecimal digits.
bool IsFileHash(std::string_view hash);
// True for a relative path that cannot leave the folder it is restored to:
// no leading slash, no empty, "." or ".." component, no NUL.
bool IsSafePath(std::string_view path);

// 2 * n random bytes as lower-case hexadecimal text.
std::string RandomHex(std::size_t n);

// Safe for concurrent use: the database is guarded by one lock, and blocks
// are written under unique temporary names and renamed into place.
class Store {
 public:
  // Opens (creating when needed) the store in `dataDir`.
  static Result<std::unique_ptr<Store>> Open(const std::string& dataDir);
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Deletes temporary files of block writes cut short by a crash. Only for
  // the one process that writes blocks, before it starts writing.
  void RemoveLeftovers();

  bool HasBlock(std::string_view hash) const;
  // Stores a block after checking that `content` has `length` bytes and the
  // block hash `hash`. A block already held is not written again.
  Error PutBlock(std::string_view hash, std::string_view content, std::uint32_t length);
  Result<std::string> ReadBlock(std::string_view hash) const;

  // The token of `login`; ErrNotFound when none is stored.
  Result<std::string> Token(const std::string& login) const;
  Error SetToken(const std::string& login, const std::string& token);

  // A new repository owned by `owner`; returns its id.
  Result<std::string> CreateRepository(const std::string& owner, const std::string& name);
  // The owner of repository `id`; ErrNotFound when it does not exist.
  Result<std::string> RepositoryOwner(const std::string& id) const;

  // Records a version after checking it: a folder has no blocks, size 0 and
  // no hash; a file's blocks are all held and their concatenation has the
  // version's size and file hash. Returns the version number.
  Result<std::uint64_t> AddVersion(const NewVersion& version);
  // Removes `path` and everything below it from the current files; returns
  // how many entries went, or ErrNotFound when there were none.
  Result<std::uint64_t> Remove(const std::string& repoId, const std::string& path);
  // The current entries of a repository, sorted by path.
  Result<std::vector<StoredFile>> Files(const std::string& repoId) const;

  // Writes the current entries of a repository into `outDir`, each file
  // rebuilt from its blocks and checked against its size and hash.
  Result<RestoreStats> Restore(const std::string& repoId, const std::string& outDir) const;

 private:
  Store(std::string dataDir, sqlite3* db);
  std::string blockPath(std::string_view hash) const;

  // Constant after construction.
  const std::string dataDir_;
  const std::string blocksDir_;
  const std::string tmpDir_;

  mutable std::mutex dbMu_;
  sqlite3* db_;  // guarded by dbMu_
};

}  // namespace revozad::backupserver
