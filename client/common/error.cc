#include "client/common/error.h"

#include <cstring>

namespace kivo {

Error Error::FromErrno(std::string_view op, int errnum) {
  std::string msg(op);
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::move(msg), "*fs.PathError");
}

Error Error::Wrap(std::string_view context) const {
  if (!set_) return *this;
  std::string msg(context);
  msg += ": ";
  msg += message_;
  return Error(std::move(msg), typeName_);
}

}  // namespace kivo
