// The process-wide levelled logger: one line per entry, written in one piece
// to the destination (standard error until InitLogger), hooks called before
// the line under the same lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/error.h"
#include "client/common/fd.h"

namespace kivo::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelWord(Level level);

// Case-insensitive; "warn" and "warning" both mean Warning. Unknown names
// give nullopt.
std::optional<Level> ParseLevel(std::string_view name);

// A named value of an entry: either a text or an error.
struct Field {
  std::string key;
  bool isError = false;
  std::string text;  // the value's text (the error's message for errors)
  kivo::Error error;
};

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<Field> fields;

  // The "error" field's error, when the entry has one holding an error.
  const kivo::Error* ErrorField() const;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // A returned error skips the later hooks and is reported on standard error;
  // the line is written all the same.
  virtual kivo::Error Fire(const Entry& entry) = 0;
};

void AddHook(std::shared_ptr<Hook> hook);
// The hook no longer sees entries (nothing happens when it was not added).
void RemoveHook(const Hook* hook);

// Logs one entry. At Fatal the process ends with status 1 after the hooks
// ran and the line was written.
void Log(Level level, std::string message, std::vector<Field> fields = {});

void Debugf(std::string message);
void Infof(std::string message);
void Warnf(std::string message);
void Errorf(std::string message);
[[noreturn]] void Fatalf(std::string message);

// Entries with the failure attached as the field "error".
class WithError {
 public:
  explicit WithError(kivo::Error err) : err_(std::move(err)) {}
  void Debugf(std::string message) const;
  void Infof(std::string message) const;
  void Warnf(std::string message) const;
  void Errorf(std::string message) const;
  [[noreturn]] void Fatalf(std::string message) const;

 private:
  std::vector<Field> fields() const;
  kivo::Error err_;
};

// The plain line of an entry, line feed included.
std::string FormatPlain(const Entry& entry);

// The terminal line of an entry; secondsSinceStart fills the "[0000]" part.
std::string FormatColoured(const Entry& entry, long long secondsSinceStart);

// A value as the plain line writes it: bare when made only of letters,
// digits and - . _ / @ ^ +, quoted otherwise.
std::string FormatValue(std::string_view text);

// ---- Destination and threshold ------------------------------------------

void SetLevel(Level level);
Level GetLevel();

// Sends every later line to fd (not owned). -1 drops lines.
void SetDestination(int fd);

// Decides again, at the next line, whether standard error is a terminal.
// Tests that swap the destination use it; the process decides once.
void ResetTerminalCheck();

// ---- The log file --------------------------------------------------------

struct LogFile {
  UniqueFd fd;
  std::string path;
};

// Creates the log folder (0700), opens the file for appending (0600), makes it
// the destination with the given level (unknown names select info), then
// prunes the folder keeping the 10 newest entries and anything younger than 7
// days. Stops the process (status 1 or 2) when the folder or file cannot be
// made.
std::unique_ptr<LogFile> InitLogger(const std::string& path, const std::string& levelName);

// Closes the file (and removes it when asked); lines logged afterwards are
// dropped.
void CloseLogger(std::unique_ptr<LogFile> file, bool remove);

struct OldLogFile {
  std::string name;
  std::chrono::system_clock::time_point modTime;
};

// Entries of folder to delete: beyond the `keep` newest and older than `days`
// calendar days before now. Nothing when the folder cannot be read.
std::vector<OldLogFile> getOldLogFiles(const std::string& folder, size_t keep, int days);

// The rule itself, on a listing, with the time given.
std::vector<OldLogFile> selectOldLogFiles(std::vector<OldLogFile> entries, size_t keep, int days,
                                          std::chrono::system_clock::time_point now);

}  // namespace kivo::log
