// Cache hygiene: every launch marks the client version it starts as used,
// and once the client runs, versions and builds nobody started for a long
// time leave the cache. Safe with any number of launchers at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "client/common/fd.h"

namespace kivo::autoupdater {

// The policy, in one place: what no launch has used for this long goes,
// except the most recently used versions (the one just started among them).
inline constexpr std::chrono::hours kPruneUnusedFor{24 * 30};
inline constexpr size_t kPruneKeepVersions = 3;

// <cacheFolderPath>/binary/<version>, created like getBinaryFolderPath does
// and held with a shared lock for as long as the returned descriptor stays
// open, so no pruning launcher removes it meanwhile. An invalid descriptor
// when that fails (logged at warning level, except a folder that cannot be
// made, which the binary check reports); the launch goes on regardless.
UniqueFd holdVersionFolder(const std::string& expectedVersion, const std::string& cacheFolderPath);

// Marks the verified binary's version folder as used now.
void markUsed(const std::string& binaryPath);

// Removes, beside the binary just started, what the policy above lets go.
// Logs removals at info level and failures at warning level; never fails.
void pruneCache(const std::string& binaryPath);

}  // namespace kivo::autoupdater
