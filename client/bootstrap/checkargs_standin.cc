// Stand-in for the installer's CheckArgs while client/helper/nhinstall has no
// module of its own: it tells the allowed extension (host mode, false) from
// every other start (true), and runs no installer action. Delete this file
// once kivo_nhinstall exists; the build already links that module instead as
// soon as its CMakeLists.txt is there.
#if defined(KIVO_CHECKARGS_STANDIN)

#include <string_view>

#include "client/helper/nhinstall/install.h"
#include "client/platform/platform.h"

namespace kivo::nhinstall {

bool CheckArgs(const std::string& /*nativeHostId*/, const std::string& allowedExtensionId,
               const std::string& /*cacheFolderPath*/) {
  constexpr std::string_view kOrigin = "chrome-extension://";
  for (const std::string& arg : platform::Arguments()) {
    if (arg.rfind(kOrigin, 0) != 0) continue;
    std::string_view id(arg);
    id.remove_prefix(kOrigin.size());
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    if (id.empty()) return true;
    return id != allowedExtensionId;
  }
  return true;
}

}  // namespace kivo::nhinstall

#endif  // KIVO_CHECKARGS_STANDIN
