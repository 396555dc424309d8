// Upkeep of the entries of a version folder in the cache: what a crash, a
// kill or a user's mistake may have left at the binary path or beside it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kivo::autoupdater {

// Removes whatever sits at path (a folder with everything below it, a FIFO,
// a link) unless it is a regular file or nothing; logged as a warning.
void removeUnlessRegularFile(const std::string& path);

// Whether text is what getBinaryDownloadPath appends: a UUID in lower-case
// 8-4-4-4-12 hexadecimal.
bool isDownloadSuffix(std::string_view text);

// Removes the temporary downloads of binaryPath (its name followed by a
// UUID, see getBinaryDownloadPath) that nothing has written to for longer
// than olderThan: a launcher killed outright leaves them for good.
void removeStaleDownloads(const std::string& binaryPath, std::chrono::seconds olderThan);

// Gives the owner read, write and execute and nobody else anything, so a
// verified binary can always be started; a failure is logged as a warning.
void makeOwnerOnlyExecutable(const std::string& path);

}  // namespace kivo::autoupdater
