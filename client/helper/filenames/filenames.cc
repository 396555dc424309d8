#include "client/helper/filenames/filenames.h"

namespace kivo::filenames {

std::string ByteReplacer::Replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (replaced_[u]) {
      out += table_[u];
    } else {
      out += c;
    }
  }
  return out;
}

// Constant-initialised, so it is ready before any code of the process runs
// and never changes afterwards.
constinit const ByteReplacer slashReplacer{{'/', "_"}, {'\\', "_"}};

}  // namespace kivo::filenames
