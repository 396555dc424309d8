// Failures travel beside results as plain values; nothing is thrown across
// module boundaries.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kivo {

// A dropped Error is a failure nobody saw; ignoring one takes a visible (void).
class [[nodiscard]] Error {
 public:
  Error() = default;
  // typeName is what error reports show as the error's class.
  explicit Error(std::string message, std::string typeName = "*errors.errorString")
      : set_(true), message_(std::move(message)), typeName_(std::move(typeName)) {}

  // "<op>: <strerror(errnum)>", the usual form of a failed system call. The
  // error keeps errnum as its cause.
  static Error FromErrno(std::string_view op, int errnum);

  explicit operator bool() const { return set_; }
  const std::string& Message() const { return message_; }
  const std::string& TypeName() const { return typeName_; }
  // The errno of the system call that failed, also through Wrap; 0 when the
  // failure has no such cause. Callers decide on it (a file that is not
  // there, a read-only or full disk, a refused access) instead of asking
  // the file system a second time, when the answer may have changed.
  int Errno() const { return errno_; }

  // A copy whose message is "<context>: <message>".
  Error Wrap(std::string_view context) const;

 private:
  bool set_ = false;
  int errno_ = 0;
  std::string message_;
  std::string typeName_;
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace kivo
