// Turning cloud file names into names that stay one element of a local path.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kivo::filenames {

struct Replacement {
  char from;
  std::string_view to;
};

// Replaces single bytes by texts in one pass over the input; bytes without a
// replacement are copied as they are. Replacement texts are not looked at
// again, so the order of the pairs does not matter.
class ByteReplacer {
 public:
  constexpr ByteReplacer(std::initializer_list<Replacement> pairs) {
    for (const auto& p : pairs) {
      table_[static_cast<unsigned char>(p.from)] = p.to;
      replaced_[static_cast<unsigned char>(p.from)] = true;
    }
  }

  std::string Replace(std::string_view text) const;

 private:
  std::array<std::string_view, 256> table_{};
  std::array<bool, 256> replaced_{};
};

// "/" and "\" both become "_": a cloud name may contain either, and neither
// may split the name into folders on any system we run on.
extern const ByteReplacer slashReplacer;

}  // namespace kivo::filenames
