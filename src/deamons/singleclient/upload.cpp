// Uploading one file or folder: the announcement, the blocks the server does
// not hold, then the version with its block list and content hash.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "deamons/singleclient/on_exit.h"
#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "utils/fs/fs.h"

namespace revozad::singleclient {
namespace {

constexpr std::int64_t kTreeSaveAfterSize = 52428800;  // 50 MiB

// A response without a type counts as not OK.
bool IsOK(const Response& r) { return r.has_responsetype() && r.responsetype() == Response::OK; }

// The caller fills in size, type, hash and blocks on the returned FileVersion, which the request
// owns.
FileVersion* NewVersion(Request& request, Request_RequestType type, const std::string& path,
                        const std::string& repoID) {
  request.set_msgtype(type);
  FileVersion* fv = request.mutable_fileversion();
  fv->set_path(path);
  fv->set_repoid(repoID);
  fv->set_prevversion(0);
  return fv;
}

const Error errBadBlockSize = Error::New("BlockSize unusable");

}  // namespace

// Every sending step checks this first, so a pause or stop takes effect between requests, never in
// the middle of one.
bool SingleClient::returnOnInterrupt() {
  const State now = GetStatus();
  if (!IsInterrupting(now)) return false;
  log::Technical("Returning on {}", now);
  return true;
}

// Cuts repoPath.size() characters and then one separator. With repoPath "/repo", "/repo/a/b.txt"
// gives "a/b.txt", while "/repo/" and "/repo" give errEmptyFileName.
Result<std::string> SingleClient::relativePath(std::string_view filePath) const {
  if (filePath.size() <= repoPath.size()) return Unexpected(errEmptyFileName);
  std::string_view rest = filePath.substr(repoPath.size());
  if (rest.front() == '/' || rest.front() == '\\') rest.remove_prefix(1);
  if (rest.empty()) return Unexpected(errEmptyFileName);
  return std::string(rest);
}

Error SingleClient::sendFile(const std::string& filePath, std::int64_t size, bool useVss) {
  if (returnOnInterrupt()) return errClientPaused;
  setStatusIf(kStatusIdle, kStatusWorking);
  Result<std::string> rel = relativePath(filePath);
  if (!rel) return errEmptyFileName;

  // The block size is the server's to choose; one that cannot be a buffer
  // or a block length on the wire would fail only after the announcement.
  const std::int64_t blockSize = GetConfig().BlockSize;
  // Checked before the announcement because the value is cast to uint32 both for the buffer size
  // and for each block's length.
  if (blockSize <= 0 || blockSize > std::numeric_limits<std::uint32_t>::max()) {
    log::Errorf("Not sending {}: BlockSize {} is not between 1 and {}", filePath, blockSize,
                std::numeric_limits<std::uint32_t>::max());
    return errBadBlockSize;
  }
  if (useVss) log::Technical("Using VSS for file {}", filePath);

  uploadBegins(filePath, size);
  // Every return after uploadBegins, including failures, runs uploadEnds.
  OnExit ended([&] { uploadEnds(filePath); });

  Request presend;
  FileVersion* announced = NewVersion(presend, Request::PRESEND_FILE, *rel, repoID);
  announced->set_size(static_cast<std::uint64_t>(size));
  // Files go out as type 1 with a placeholder hash, and the real hash follows in SEND_FILE. A
  // failed or non-OK announcement stops before any block is read.
  announced->set_type(1);
  announced->set_hash("tempHash");
  Result<Response> presendAnswer = sendRequest(presend);
  if (!presendAnswer) return presendAnswer.error();
  if (!IsOK(*presendAnswer)) return errServerError;

  Result<SentBlocks> sent = sendBlocks(filePath, static_cast<std::uint32_t>(blockSize), useVss);
  if (!sent) {
    log::Errorf("Error while sending blocks: {}", sent.error());
    return sent.error();
  }

  Request version;
  FileVersion* fv = NewVersion(version, Request::SEND_FILE, *rel, repoID);
  // The block hashes are moved in file order, which is the order the server needs to rebuild the
  // content.
  for (std::string& hash : sent->blocks) fv->add_blocks(std::move(hash));
  fv->set_size(static_cast<std::uint64_t>(size));
  fv->set_type(1);
  fv->set_hash(std::move(sent->fileHash));
  Result<Response> versionAnswer = sendRequest(version);
  if (!versionAnswer) return versionAnswer.error();
  if (!IsOK(*versionAnswer)) return errServerError;

  {
    std::lock_guard lock(modsLock);
    // The newest modification goes first, and the cache is cut from its oldest end. saveModsLog
    // runs only after modsLock is released.
    modCache.push_front(
        FolderModification{filePath, size, FormatModDate(std::chrono::system_clock::now())});
    while (modCache.size() > kMaxModifications) modCache.pop_back();
  }
  saveModsLog();
  if (size > kTreeSaveAfterSize) SaveTree(treePath, repoTree.get());
  return {};
}

Result<SingleClient::SentBlocks> SingleClient::sendBlocks(const std::string& filePath,
                                                          std::uint32_t blockSize, bool useVss) {
  // The hasher is shared across uploads, so it must start empty for this file's content hash.
  fileHasher->Reset();

  std::unique_ptr<fs::File> file;
  fs::VssFile snapshot;
  fs::FileStat first;
  if (useVss) {
    snapshot = fs::OpenVss(filePath);
    if (snapshot.err) {
      log::Errorf("VSS had some issues for {}: {}", snapshot.snapshotPath, snapshot.err);
      return Unexpected(snapshot.err);
    }
    file = std::move(snapshot.file);
  } else {
    Result<std::unique_ptr<fs::File>> opened = fs::Open(filePath);
    // Any open failure is reported as errFileExclusiveAccess, whatever its cause.
    if (!opened) return Unexpected(errFileExclusiveAccess);
    file = std::move(*opened);
  }
  // The file is closed before its snapshot is given back, on every way out.
  OnExit release([&] {
    // Close errors are dropped here. The snapshot is released only if one was actually taken.
    if (file) (void)file->Close();
    if (snapshot.components) (void)fs::CloseVss(*snapshot.components, snapshot.props);
  });
  // Without a snapshot the file can change while it is read, so the first stat is compared before
  // each block. A changed modTime aborts with errFileChanged instead of uploading blocks from two
  // versions.
  if (!useVss) {
    Result<fs::FileStat> st = fs::Stat(filePath);
    if (!st) return Unexpected(st.error());
    first = std::move(*st);
  }

  // One buffer for the whole file. It is lent to each SEND_BLOCK request
  // and given back, so block bytes are never copied.
  std::string buffer;
  // Up to 4 GiB may be asked for, so an allocation failure becomes an Error rather than an
  // escaping exception.
  try {
    buffer.resize(blockSize);
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("no memory for a block of {} bytes: {}", blockSize, ex.what()));
  }
  SentBlocks out;
  std::int64_t position = 0;
  for (;;) {
    if (!useVss) {
      Result<fs::FileStat> st = fs::Stat(filePath);
      if (!st) return Unexpected(st.error());
      if (st->modTime != first.modTime) return Unexpected(errFileChanged);
    }
    // The previous pass shrank the buffer to the bytes it read, so it is grown back to a full
    // block before reading.
    buffer.resize(blockSize);
    Result<std::size_t> n = file->Read(std::span<char>(buffer.data(), buffer.size()));
    if (!n && !n.error().Is(fs::ErrEOF())) return Unexpected(n.error());
    // EOF and a zero-byte read both end the file. An empty file therefore yields no blocks and the
    // hash of no bytes.
    if (!n || *n == 0) {
      out.fileHash = fileHasher->SumStr();
      return out;
    }
    buffer.resize(*n);
    fileHasher->Write(buffer);
    const std::array<char, 64> hash = murmur3::BlockHash(buffer);
    if (Error err = sendBlock(std::string_view(hash.data(), hash.size()), buffer)) {
      return Unexpected(err);
    }
    // position is the total sent so far, which uploadAdvances reports as progress.
    position += static_cast<std::int64_t>(*n);
    uploadAdvances(filePath, position);
    out.blocks.emplace_back(hash.data(), hash.size());
  }
}

Error SingleClient::sendBlock(std::string_view hash, std::string& content) {
  if (returnOnInterrupt()) return errClientPaused;
  // A hash already confirmed to the server, whether in this file or an earlier one, costs no
  // request.
  if (blocksCache.Get(hash)) return {};

  Request exists;
  exists.set_msgtype(Request::BLOCK_EXISTS);
  exists.mutable_block()->set_hash(std::string(hash));
  Result<Response> known = sendRequest(exists);
  if (!known) return known.error();
  if (known->responsetype() == Response::INVALID_REQUEST) {
    return Error::New("BLOCK_EXISTS: INVALID REQUEST");
  }
  if (!known->has_responsetype() || known->responsetype() != Response::BLOCK_EXISTS) {
    return Error::Format("BLOCK_EXISTS: INVALID RESPONSE: {}", known->responsetype());
  }
  // true means the server already holds the block, so its bytes are never sent.
  if (known->has_result() && known->result()) {
    blocksCache.Add(hash);
    return {};
  }

  Request send;
  send.set_msgtype(Request::SEND_BLOCK);
  Block* block = send.mutable_block();
  block->set_hash(std::string(hash));
  block->set_length(static_cast<std::uint32_t>(content.size()));
  // Swapping moves the buffer into the request without copying it. The swap back happens before
  // the result is checked, so the caller has its buffer again on every path.
  block->mutable_content()->swap(content);
  Result<Response> stored = sendRequest(send);
  block->mutable_content()->swap(content);
  if (!stored) return stored.error();
  if (!IsOK(*stored)) return errServerError;
  blocksCache.Add(hash);
  return {};
}

Error SingleClient::sendFolder(const std::string& filePath) {
  if (returnOnInterrupt()) return errClientPaused;
  Result<std::string> rel = relativePath(filePath);
  if (!rel) return errEmptyFileName;
  Request request;
  // A folder is only a SEND_FILE of type 0 with size 0 and an empty hash: no announcement and no
  // blocks.
  FileVersion* fv = NewVersion(request, Request::SEND_FILE, *rel, repoID);
  fv->set_size(0);
  fv->set_type(0);
  fv->set_hash("");
  Result<Response> answer = sendRequest(request);
  if (!answer) return answer.error();
  return IsOK(*answer) ? Error{} : errServerError;
}

Error SingleClient::treeDeleted(const std::string& filePath) {
  if (returnOnInterrupt()) return errClientPaused;
  log::Technical("Deleting branch {}", filePath);
  Result<std::string> rel = relativePath(filePath);
  if (!rel) return errEmptyFileName;
  Request request;
  FileVersion* fv = NewVersion(request, Request::REMOVE_FILE, *rel, repoID);
  fv->set_type(0);
  fv->set_size(0);
  fv->set_hash("");
  Result<Response> answer = sendRequest(request);
  if (!answer) return answer.error();
  // FILE_NOT_FOUND counts as success, so removing a path the server does not hold is not an error.
  const bool gone =
      answer->has_responsetype() && (answer->responsetype() == Response::OK ||
                                     answer->responsetype() == Response::FILE_NOT_FOUND);
  return gone ? Error{} : errServerError;
}

}  // namespace revozad::singleclient
