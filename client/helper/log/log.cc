/*
 * Formats and writes log entries for the whole process from one shared State. Log checks the level
 * threshold without locking, then under the mutex calls each hook whose Levels include the entry's
 * level. It then retakes the mutex to format the line and write it to the destination. The line is
 * coloured only when the destination is standard error and standard error is a terminal; any other
 * destination gets the plain key=value line. A Fatal entry ends the process with kStatusFatal.
 */
#include "client/helper/log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "client/common/exit.h"
#include "client/common/quote.h"
#include "client/common/timefmt.h"

namespace kivo::log {

namespace {

// Set during static initialisation, this is the zero point of the "[0000]" seconds counter on
// coloured lines.
const auto processStart = std::chrono::steady_clock::now();

// The mutex guards destination, terminal and hooks. The level is atomic, so the threshold test in
// Log needs no lock.
struct State {
  std::mutex mu;
  std::atomic<Level> level{Level::Info};
  int destination = STDERR_FILENO;
  // Filled in by the first line written to standard error and kept until ResetTerminalCheck.
  int terminal = -1;  // -1 undecided, 0 no, 1 yes
  std::vector<std::shared_ptr<Hook>> hooks;
};

State& state() {
  // Never destroyed: relay threads may still log while the process exits.
  static State* s = new State;
  return *s;
}

// Empty text counts as bare because the loop never runs, so an empty value is written with nothing
// after '='. A space, quote or '=' makes the value quoted.
bool isBare(std::string_view text) {
  for (char c : text) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
              c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// The stable sort keeps fields with equal keys in the order they were given. The pointers stay
// valid only while e is unchanged.
std::vector<const Field*> sortedFields(const Entry& e) {
  std::vector<const Field*> out;
  for (auto& f : e.fields) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  return out;
}

// The prefix keeps a field from repeating a key the line writes itself: "msg" becomes
// "fields.msg", while "size" stays "size".
std::string fieldKey(const std::string& key) {
  if (key == "time" || key == "msg" || key == "level") return "fields." + key;
  return key;
}

// These are ANSI colour codes. Panic, Fatal and Error share one code, and Debug, Trace and any
// other value fall to the default.
const char* colourOf(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return "31";
    case Level::Warning: return "33";
    case Level::Info: return "36";
    default: return "37";
  }
}


}  // namespace

// "unknown" is returned only for a value outside the enumerators, such as an integer cast to
// Level.
std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// The name is lower-cased on a copy first, so "WARN", "Warn" and "warning" all give Warning.
std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Returns the first field keyed "error" that holds an error. A text field with that key is passed
// over.
const kivo::Error* Entry::ErrorField() const {
  for (auto& f : fields) {
    if (f.key == "error" && f.isError) return &f.error;
  }
  return nullptr;
}

std::string FormatValue(std::string_view text) {
  if (isBare(text)) return std::string(text);
  return Quote(text);
}

// Keys follow in sorted order after time and level. An empty message leaves out "msg=" entirely.
// For example, message "done" with field size="12 KB" gives time=… level=info msg=done followed by
// size written quoted.
std::string FormatPlain(const Entry& e) {
  std::string line = "time=" + FormatValue(timefmt::Rfc3339Local(e.time));
  line += " level=";
  line += LevelWord(e.level);
  if (!e.message.empty()) {
    line += " msg=";
    line += FormatValue(e.message);
  }
  for (const Field* f : sortedFields(e)) {
    line += ' ';
    line += fieldKey(f->key);
    line += '=';
    line += FormatValue(f->text);
  }
  line += '\n';
  return line;
}

// The level word is upper-cased and cut to four letters ("WARNING" becomes "WARN", "INFO" stays),
// and secondsSinceStart is zero-padded to four digits, as in [0007].
std::string FormatColoured(const Entry& e, long long secondsSinceStart) {
  std::string word(LevelWord(e.level));
  for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  word.resize(std::min<size_t>(word.size(), 4));
  const std::string colour = std::string("\x1b[") + colourOf(e.level) + "m";
  char secs[32];
  std::snprintf(secs, sizeof secs, "[%04lld]", secondsSinceStart);
  std::string msg = e.message;
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  // A message shorter than 44 characters is padded with spaces so the fields of consecutive lines
  // start in the same column. A longer one is left as it is.
  if (msg.size() < 44) msg.append(44 - msg.size(), ' ');
  std::string line = colour + word + "\x1b[0m" + secs + " " + msg + " ";
  for (const Field* f : sortedFields(e)) {
    line += ' ';
    line += colour + fieldKey(f->key) + "\x1b[0m=" + FormatValue(f->text);
  }
  line += '\n';
  return line;
}

// Nothing stops the same hook from being added twice; it is then fired once per copy. RemoveHook
// drops every copy whose pointer matches.
void AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().hooks.push_back(std::move(hook));
}

void RemoveHook(const Hook* hook) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto& hooks = state().hooks;
  hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [hook](const auto& h) { return h.get() == hook; }),
              hooks.end());
}

void SetLevel(Level level) { state().level.store(level); }
Level GetLevel() { return state().level.load(); }

// Any negative fd makes Log skip writing, because Log writes only when the destination is >= 0.
void SetDestination(int fd) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().destination = fd;
}

void ResetTerminalCheck() {
  std::lock_guard<std::mutex> lock(state().mu);
  state().terminal = -1;
}

// A lower enum value is more severe, and an entry passes when its value is at most the threshold.
// With the threshold at Info (4), Warning (3) is written and Debug (5) is dropped.
void Log(Level level, std::string message, std::vector<Field> fields) {
  State& s = state();
  if (static_cast<int>(level) <= static_cast<int>(s.level.load())) {
    Entry e;
    e.level = level;
    e.time = std::chrono::system_clock::now();
    e.message = std::move(message);
    e.fields = std::move(fields);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      for (auto& hook : s.hooks) {
        // Each hook's level list is fetched again for every entry that passes the threshold.
        auto levels = hook->Levels();
        if (std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
        kivo::Error err = hook->Fire(e);
        if (err) {
          // The first failing hook stops the later ones. The failure goes straight to standard
          // error rather than through Log, and the line is still written below.
          StderrLine("Failed to fire hook: " + err.Message());
          break;
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.destination >= 0) {
        std::string line;
        if (s.destination == STDERR_FILENO) {
          // isatty runs only on the first line sent to standard error and is then cached.
          if (s.terminal < 0) s.terminal = ::isatty(STDERR_FILENO) ? 1 : 0;
        }
        // Colours are used only for the standard error destination. A different fd that is a
        // terminal still gets the plain format.
        if (s.destination == STDERR_FILENO && s.terminal == 1) {
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                       processStart)
                          .count();
          line = FormatColoured(e, secs);
        } else {
          line = FormatPlain(e);
        }
        // A failed write is reported on standard error and the entry is otherwise lost.
        kivo::Error werr = WriteAll(s.destination, line.data(), line.size());
        if (werr) StderrLine("Failed to write to log, " + werr.Message());
      }
    }
  }
  // This sits outside the threshold test, so a Fatal entry ends the process even when the
  // threshold filtered it out.
  if (level == Level::Fatal) ExitProcess(kStatusFatal);
}

void Debugf(std::string m) { Log(Level::Debug, std::move(m)); }
void Infof(std::string m) { Log(Level::Info, std::move(m)); }
void Warnf(std::string m) { Log(Level::Warning, std::move(m)); }
void Errorf(std::string m) { Log(Level::Error, std::move(m)); }
void Fatalf(std::string m) {
  Log(Level::Fatal, std::move(m));
  ExitProcess(kStatusFatal);
}

// The single field carries both the message text, for formatting, and the Error itself, for hooks
// that read it back through ErrorField.
std::vector<Field> WithError::fields() const {
  Field f;
  f.key = "error";
  f.isError = true;
  f.text = err_.Message();
  f.error = err_;
  return {f};
}

void WithError::Debugf(std::string m) const { Log(Level::Debug, std::move(m), fields()); }
void WithError::Infof(std::string m) const { Log(Level::Info, std::move(m), fields()); }
void WithError::Warnf(std::string m) const { Log(Level::Warning, std::move(m), fields()); }
void WithError::Errorf(std::string m) const { Log(Level::Error, std::move(m), fields()); }
void WithError::Fatalf(std::string m) const {
  Log(Level::Fatal, std::move(m), fields());
  ExitProcess(kStatusFatal);
}

}  // namespace kivo::log
