// Command-line modes: installer flags, and the check of the calling extension.
#pragma once

#include <string>

namespace kivo::nhinstall {

// True when this run was dealt with here (installer actions ran, or a
// foreign extension was refused); false when the allowed extension started
// the process and the launcher should serve messages. Reads the process
// arguments itself.
bool CheckArgs(const std::string& nativeHostId, const std::string& allowedExtensionId,
               const std::string& cacheFolderPath);

}  // namespace kivo::nhinstall
