/*
 * Builds errors from failed system calls and adds context to existing ones, keeping the errno and
 * type name unchanged.
 */
#include "client/common/error.h"

#include <cstring>

namespace kivo {

Error Error::FromErrno(std::string_view op, int errnum) {
  std::string msg(op);
  msg += ": ";
  msg += std::strerror(errnum);
  Error err(std::move(msg), "*fs.PathError");
  err.errno_ = errnum;
  return err;
}

Error Error::Wrap(std::string_view context) const {
  // An unset error stays unset, so wrapping a success still yields success.
  if (!set_) return *this;
  std::string msg(context);
  msg += ": ";
  msg += message_;
  Error wrapped(std::move(msg), typeName_);
  wrapped.errno_ = errno_;
  return wrapped;
}

}  // namespace kivo
