/*
 * Filesystem helpers for the control server, built on std::filesystem and the platform file layer.
 * pathExists and MakeFolder probe and create folders, and WriteFileReplacing writes a temporary
 * sibling and swaps it in. CopyDirectory walks a tree through visit and copyFolder, which call
 * each other, while copyFile copies the bytes. Failures come back as Error values naming the
 * operation and the path; only the copy logs them.
 */
#include "deamons/gincrest/folders.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "log/log.h"
#include "platform/files.h"
#include "utils/fs/fs.h"

namespace revozad::gincrest {
namespace stdfs = std::filesystem;

PathExists pathExists(const std::string& path) {
  std::error_code ec;
  // status also sets `ec` for a missing path, so the file type is what separates not-found from
  // the other failures.
  stdfs::file_status st = stdfs::status(path, ec);
  if (!ec) return {true, {}};
  if (st.type() == stdfs::file_type::not_found) return {false, {}};
  return {false, Error::FromCode(ec, "stat " + path + ": " + ec.message())};
}

Error MakeFolder(const std::string& path) {
  std::vector<stdfs::path> missing;  // innermost first
  std::error_code ec;
  // Normalising first removes "." and ".." so the upward walk does not pass through them; "a/b/"
  // keeps an empty filename, which the next line drops to "a/b".
  stdfs::path p = stdfs::path(path).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();  // a trailing separator
  // Collects the missing ancestors from the deepest upward until one exists; for "x/y/z" with only
  // "x" present, missing holds "x/y/z" and then "x/y".
  while (!p.empty() && !stdfs::exists(p, ec)) {
    missing.push_back(p);
    if (!p.has_relative_path()) break;  // a root
    p = p.parent_path();
  }
  // Folders are created outermost first. A folder that appears in the meantime makes
  // create_directory return false without an error, and it is still given owner_all with replace.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!stdfs::create_directory(*it, ec) && ec) {
      return Error::FromCode(ec, "mkdir " + it->string() + ": " + ec.message());
    }
    stdfs::permissions(*it, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
    if (ec) return Error::FromCode(ec, "chmod " + it->string() + ": " + ec.message());
  }
  return {};
}

Error WriteFileReplacing(const std::string& path, std::string_view data, bool ownerOnly) {
  // The temporary is a sibling named path plus ".tmp"; for "state.json" it is "state.json.tmp".
  const std::string tmp = path + ".tmp";
  std::error_code ignored;
  stdfs::remove(tmp, ignored);  // a stale one keeps its old permissions
  auto file =
      platform::OpenWritable(tmp, {.append = false, .sync_writes = false, .owner_only = ownerOnly});
  if (!file) return file.error();
  Error err = (*file)->Write(data);
  if (!err) err = (*file)->Sync();
  // Close runs even after a write or sync error, but the earliest error is the one returned.
  Error closed = (*file)->Close();
  if (!err) err = closed;
  if (!err) err = platform::ReplaceFile(tmp, path);
  // On any failure the temporary is removed; the target itself is touched only by ReplaceFile.
  if (err) stdfs::remove(tmp, ignored);
  return err;
}

namespace {

const Error errAborted = Error::New("copy aborted");

// The destination is opened first; if the source then fails to open, the destination is closed
// before returning.
Error copyFile(const std::string& from, const std::string& to) {
  auto out =
      platform::OpenWritable(to, {.append = false, .sync_writes = false, .owner_only = true});
  if (!out) {
    log::Errorf("Couldn't open the destination file {}: {}", to, out.error());
    return out.error();
  }
  auto in = fs::Open(from);
  if (!in) {
    (void)(*out)->Close();
    log::Errorf("Couldn't open the source file {}: {}", from, in.error());
    return in.error();
  }
  std::vector<char> buf(64 * 1024);
  Error err;
  for (;;) {
    // Reads 64 KiB at a time. The loop ends at the first read error, where ErrEOF counts as the
    // normal end, or at the first write error.
    auto n = (*in)->Read(buf);
    if (!n) {
      if (!n.error().Is(fs::ErrEOF())) err = n.error();
      break;
    }
    if ((err = (*out)->Write(std::string_view(buf.data(), *n)))) break;
  }
  (void)(*in)->Close();
  Error closed = (*out)->Close();
  // A close error is reported only when reading and writing both succeeded.
  if (!err) err = closed;
  if (err) log::Errorf("Couldn't copy the content for {}: {}", from, err);
  return err;
}

// The path of `path` (below `src`) inside `dest`.
std::string target(const std::string& src, const std::string& dest, const std::string& path) {
  // `path` must begin with `src`. The remainder, stripped of leading slashes, is joined to `dest`:
  // src "/a", dest "/b" and path "/a/c/d" give "/b/c/d".
  std::string rest = path.substr(src.size());
  if (rest.empty()) return dest;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return (stdfs::path(dest) / rest).string();
}

// Declared ahead because visit and copyFolder recurse into each other.
Error copyFolder(const std::string& src, const std::string& dest, const std::string& folder);

Error visit(const std::string& src, const std::string& dest, const std::string& path) {
  auto st = fs::Stat(path);
  if (!st) return st.error();
  // Folders recurse; every other entry Stat reports is copied as a file.
  if (st->isDir) return copyFolder(src, dest, path);
  return copyFile(path, target(src, dest, path));
}

Error copyFolder(const std::string& src, const std::string& dest, const std::string& folder) {
  const std::string to = target(src, dest, folder);
  std::error_code ec;
  // A folder that exists already keeps its permissions.
  if (stdfs::create_directory(to, ec)) {
    stdfs::perms mode = stdfs::status(folder, ec).permissions();
    // If the source mode cannot be read, the new folder keeps the mode create_directory gave it.
    if (!ec) stdfs::permissions(to, mode, stdfs::perm_options::replace, ec);
  }
  auto entries = fs::ReadDir(folder);
  if (!entries) return entries.error();
  for (const fs::FileStat& e : *entries) {  // sorted by name
    // The first entry that fails ends the loop, so later siblings are not copied.
    if (Error err = visit(src, dest, folder + "/" + e.name)) return err;
  }
  return {};
}

}  // namespace

bool CopyDirectory(const std::string& src, const std::string& dest) {
  // The walk starts at `src` itself, which target maps to `dest`, so the top folder is created
  // like any other.
  if (Error err = visit(src, dest, src)) {
    log::Errorf("Error walking the config directory: {}", err);
    return false;
  }
  return true;
}

}  // namespace revozad::gincrest
