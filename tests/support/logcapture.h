// What the standard logger passes on, kept for a test's assertions: every
// entry at every level while a LogCapture lives, from any thread.
//
//   testsupport::LogCapture captured;
//   ... code that logs ...
//   EXPECT_EQ(captured.Count(log::Level::Error, "Cannot open file x"), 1u);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/helper/log/log.h"

namespace kivo::testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // the logger stops handing it entries
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Entry> Entries() const;
  // The entries so far, which are then forgotten.
  std::vector<log::Entry> Take();
  void Clear();
  // How many entries at `level` have exactly this message.
  size_t Count(log::Level level, const std::string& message) const;
  // "<level word> <message>" for each entry, with " | <error>" after it
  // when withErrors and the entry carries an error field.
  std::vector<std::string> Lines(bool withErrors = true) const;
  static std::vector<std::string> LinesOf(const std::vector<log::Entry>& entries, bool withErrors);

 private:
  class Hook;
  std::shared_ptr<Hook> hook_;
};

}  // namespace kivo::testsupport
