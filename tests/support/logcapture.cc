/*
 * Keeps every log entry through a hook registered with the logger for the capture's lifetime. Each
 * read copies or swaps the hook's vector while holding its mutex, so an entry fired from another
 * thread is either in a result or left for the next one, never half-added.
 */
#include "tests/support/logcapture.h"

#include <mutex>
#include <utility>

namespace kivo::testsupport {

class LogCapture::Hook : public log::Hook {
 public:
  // All seven levels are listed so that no entry is filtered out before Fire.
  std::vector<log::Level> Levels() const override {
    return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warning,
            log::Level::Info,  log::Level::Debug, log::Level::Trace};
  }
  Error Fire(const log::Entry& e) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(e);
    return Error();
  }
  mutable std::mutex mu;
  std::vector<log::Entry> entries;
};

LogCapture::LogCapture() : hook_(std::make_shared<Hook>()) { log::AddHook(hook_); }

LogCapture::~LogCapture() { log::RemoveHook(hook_.get()); }

std::vector<log::Entry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lock(hook_->mu);
  return hook_->entries;
}

std::vector<log::Entry> LogCapture::Take() {
  std::lock_guard<std::mutex> lock(hook_->mu);
  // The vector is swapped for an empty one under the lock, so an entry fired right afterwards
  // lands in the next Take.
  return std::exchange(hook_->entries, {});
}

void LogCapture::Clear() { (void)Take(); }

size_t LogCapture::Count(log::Level level, const std::string& message) const {
  size_t n = 0;
  // The bool adds one for each entry whose level and message both match exactly.
  for (const auto& e : Entries()) n += e.level == level && e.message == message;
  return n;
}

std::vector<std::string> LogCapture::Lines(bool withErrors) const { return LinesOf(Entries(), withErrors); }

std::vector<std::string> LogCapture::LinesOf(const std::vector<log::Entry>& entries, bool withErrors) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string line = std::string(log::LevelWord(e.level)) + " " + e.message;
    // The error field is looked up only when withErrors is set, and an entry without one gets no
    // suffix.
    if (const Error* err = withErrors ? e.ErrorField() : nullptr) line += " | " + err->Message();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kivo::testsupport
