// Where cloud files live in the local cache, and the metadata snapshots kept
// beside them. Below CacheDir every file id gets a folder (0700) holding the
// local copy and "metadata.json".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "client/common/error.h"
#include "client/context/file.h"
#include "client/env/env.h"

namespace kivo::context {

// The name of the snapshot file inside a file's folder.
inline constexpr std::string_view metadataSnapshotName = "metadata.json";

// Longest local file name in characters (code points), extension included.
inline constexpr size_t maxFilenameChars = 100;

// A local copy as GetLocalFile found it.
struct LocalFile {
  File file;         // the given record with md5Checksum and modifiedTime
  std::string path;  // set even when err is
  Error err;
};

// A plain value: operations change nothing in it and keep no state between
// calls. Every operation that takes a file id refuses one that is empty,
// ".", "..", or holds "/" or a NUL byte before it creates anything, since
// such an id does not name a folder directly inside CacheDir.
struct Context {
  env::Env Env;  // not read by these operations
  std::string CacheDir;

  // The file's folder, created with missing parents (0700) if needed.
  Result<std::string> GetFileDir(const std::string& fileId) const;

  // The local copy's path for a cloud name: "/" and "\" replaced, cut to
  // 100 characters keeping the extension, the MIME type's extension added
  // when the name has none. Creates the file's folder. When the folder
  // cannot be made, the name alone comes back together with the error; a
  // name that would be "", "." or ".." is refused with no path.
  Result<std::string> GetFilePath(const std::string& name, const std::string& fileId,
                                  const std::string& mimeType) const;

  // A copy of `file` with md5Checksum and modifiedTime (RFC 3339, local
  // time, milliseconds) taken from the local copy. Without a readable local
  // copy the record is empty; after a later failure it is partly filled.
  LocalFile GetLocalFile(const File& file) const;

  // The record saved for fileId. Creates the file's folder even when there
  // is no snapshot. Nothing is logged on failure.
  Result<File> GetMetadataFromSnapshot(const std::string& fileId) const;

  // Replaces the snapshot in the folder of file.Id (created 0666 before the
  // umask). Failures are logged and returned.
  Error SaveMetadataSnapshot(const File& file) const;

  // ---- Steps of the operations above ----

  // The file's folder joined with "metadata.json"; on failure the path is
  // "metadata.json" alone and must not be used.
  Result<std::string> getMetadataSnapshotPath(const std::string& fileId) const;

  // Joins and cleans the elements and creates that folder with missing
  // parents (0700); no path on failure.
  static Result<std::string> createDirIfRequired(std::initializer_list<std::string_view> elems);
};

// name, or name with the extension the MIME type expects when it has none.
// A name whose extension differs from the expected one (letter case aside)
// is kept and logged at warning level.
std::string checkFilenameExt(const std::string& name, const std::string& mimeType);

// Whether fileId can be used as one folder name directly inside CacheDir.
Error checkFileId(std::string_view fileId);

}  // namespace kivo::context
