// Writing installed files only when their content changes, and the digests
// used to compare them.
#pragma once

#include <string>
#include <string_view>

#include "client/common/error.h"

namespace kivo::iohelper {

// Which way a create-or-replace went. None: the target could not be compared
// and was left as it was (the failure is in the log).
enum class InstallStatus { None, Created, Unchanged, Updated };

// "created", "unchanged", "updated"; "" for None.
std::string_view StatusWord(InstallStatus status);

// Copies source to target unless both have the same SHA-256. A new target
// gets mode 0755, an existing one keeps its mode. Copy failures are logged
// at error level and do not change the status word; a file that cannot be
// read for the comparison is logged and yields None with nothing written.
InstallStatus CreateOrReplaceBinary(const std::string& source, const std::string& target);

// Writes content to target unless it already holds exactly those bytes. A
// new target gets mode 0644, an existing one keeps its mode. A target that
// cannot be opened, queried or read ends the process at fatal level.
InstallStatus CreateOrReplaceTextFile(const std::string& content, const std::string& target);

// Writes content to a new file (mode, less the umask) beside target and
// renames it over target: a reader never sees half of it, and a link at
// target is replaced, never followed. On failure nothing is left behind and
// target is as it was.
Error WriteFileBeside(const std::string& content, const std::string& target, unsigned mode);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, streamed.
Result<std::string> GetSha256Checksum(const std::string& path);

// Removes path and, when it is a folder, everything below it. Symbolic links
// are removed themselves and never followed, at any depth. Removing what
// does not exist is no error; otherwise the first failure is returned after
// removing as much as possible.
Error RemoveAll(const std::string& path);

// RemoveAll for the entry `name` of the folder open as dirFd, so that the
// folder itself cannot be swapped for a link meanwhile. shownPath names the
// entry in errors.
Error RemoveAllAt(int dirFd, const std::string& name, const std::string& shownPath);

}  // namespace kivo::iohelper
