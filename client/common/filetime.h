// File times as the kernel keeps them (seconds and nanoseconds). macOS names
// the fields of struct stat differently from Linux; nothing else differs.
#pragma once

#include <sys/stat.h>
#include <ctime>

namespace kivo {

inline timespec ModTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

inline timespec ChangeTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

}  // namespace kivo
