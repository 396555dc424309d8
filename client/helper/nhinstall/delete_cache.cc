#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <vector>

#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/helper/nhinstall/nativehost.h"

namespace kivo::nhinstall {

namespace {

// Names read before a listing error still count; none when it cannot open.
std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  auto fd = OpenFile(folder, O_RDONLY | O_DIRECTORY);
  if (fd.err) return names;
  DIR* dir = ::fdopendir(fd.value.get());
  if (dir == nullptr) return names;
  fd.value.release();  // the DIR owns it now
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void deleteCache(const nativeHostDefinition& /*d*/, const std::string& cacheFolderPath) {
  // A guard against ever clearing a folder that is not ours.
  if (cacheFolderPath.find(".syncclient") == std::string::npos) return;

  static const RE2 pattern("binary|logs|\\d+");
  for (const auto& name : sortedNames(cacheFolderPath)) {
    if (!RE2::PartialMatch(name, pattern)) continue;
    // Links are removed themselves and never followed, so a link in the
    // cache can never take a folder outside it along.
    (void)iohelper::RemoveAll(path::Join({cacheFolderPath, name}));
  }
  if (sortedNames(cacheFolderPath).empty()) (void)::rmdir(cacheFolderPath.c_str());
}

}  // namespace kivo::nhinstall
