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

// Names read before a listing error still count; none when it cannot be
// listed. The folder is read through its own descriptor (dup'ed, so the
// caller's stays open and its offset untouched).
std::vector<std::string> sortedNames(int folderFd) {
  std::vector<std::string> names;
  UniqueFd fd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return names;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return names;
  fd.release();  // the DIR owns it now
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

  // Opened once, never through a link: a cache folder replaced by a link to
  // someone's documents would otherwise have their numbered files deleted.
  // Everything below is removed relative to this descriptor, so swapping the
  // folder for a link meanwhile changes nothing either.
  auto folder = OpenFile(cacheFolderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (folder.err) {
    // What cannot be listed counts as empty; rmdir takes only an empty
    // folder and never a link.
    (void)::rmdir(cacheFolderPath.c_str());
    return;
  }

  static const RE2 pattern("binary|logs|\\d+");
  for (const auto& name : sortedNames(folder.value.get())) {
    if (!RE2::PartialMatch(name, pattern)) continue;
    // Links are removed themselves and never followed, so a link in the
    // cache can never take a folder outside it along.
    (void)iohelper::RemoveAllAt(folder.value.get(), name, path::Join({cacheFolderPath, name}));
  }
  // rmdir never follows a link at the last component.
  if (sortedNames(folder.value.get()).empty()) (void)::rmdir(cacheFolderPath.c_str());
}

}  // namespace kivo::nhinstall
