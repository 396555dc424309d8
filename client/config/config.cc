#include "client/config/config.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <vector>

#include "client/common/fd.h"
#include "client/common/path.h"
#include "client/common/quote.h"
#include "client/common/text.h"

namespace kivo::config {

const Config DefaultConfig{100, true, 3600};

namespace {

// Outcomes of Load:
//   file absent                          -> defaults, no error
//   well-formed, right types             -> defaults overwritten by the keys present
//   unreadable (permission, a folder)    -> defaults, the read error
//   not valid TOML                       -> defaults, the syntax error
//   a key of the wrong type or range     -> defaults overwritten by the keys decoded
//                                           before it, the decoding error
constexpr std::string_view kFileName = "config.toml";

// A real file is under 200 bytes. The limits keep a hostile one from costing
// memory without end or, through deeply dotted keys (each dot one more level
// of nested tables, which the parser builds and frees recursively), the
// stack.
constexpr size_t kMaxFileSize = 64 * 1024;
constexpr size_t kMaxDots = 1000;

Result<std::string> readBounded(int fd, const std::string& file) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {"", Error::FromErrno("stat " + file, errno)};
  if (S_ISDIR(st.st_mode)) return {"", Error::FromErrno("read " + file, EISDIR)};
  if (!S_ISREG(st.st_mode)) return {"", Error("read " + file + ": not a regular file")};
  std::string text(kMaxFileSize + 1, '\0');
  auto n = ReadFull(fd, text.data(), text.size());
  if (n.err) {
    std::string why = n.err.Message();
    if (why.rfind("read: ", 0) == 0) why.erase(0, 6);
    return {"", Error("read " + file + ": " + why)};
  }
  if (n.value > kMaxFileSize) {
    return {"", Error("read " + file + ": larger than " + std::to_string(kMaxFileSize) + " bytes")};
  }
  text.resize(n.value);
  return {std::move(text), Error()};
}

enum class Kind { Count, Flag };

struct Key {
  std::string_view name;
  Kind kind;
  uint64_t Config::*count;
  bool Config::*flag;
};

const Key kKeys[] = {
    {"cache_files_max", Kind::Count, &Config::CacheFilesMax, nullptr},
    {"lock_feature_on", Kind::Flag, nullptr, &Config::LockFeatureOn},
    {"lock_duration_seconds", Kind::Count, &Config::LockDurationSeconds, nullptr},
};

std::string_view tomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

std::string location(const toml::node& n, std::string_view key) {
  return "toml: line " + std::to_string(n.source().begin.line) + " (last key " + Quote(key) + "): ";
}

Error decode(const Key& k, std::string_view tomlKey, const toml::node& n, Config& into) {
  if (k.kind == Kind::Flag) {
    if (auto b = n.value_exact<bool>()) {
      into.*k.flag = *b;
      return Error();
    }
    return Error(location(n, tomlKey) + "incompatible types: TOML value has type " + std::string(tomlTypeName(n)) +
                 "; destination has type bool");
  }
  auto i = n.value_exact<int64_t>();
  if (!i) {
    return Error(location(n, tomlKey) + "incompatible types: TOML value has type " + std::string(tomlTypeName(n)) +
                 "; destination has type uint64");
  }
  if (*i < 0) return Error(location(n, tomlKey) + std::to_string(*i) + " is out of range for uint64");
  into.*k.count = static_cast<uint64_t>(*i);
  return Error();
}

Error decodeDocument(const toml::table& doc, Config& into) {
  // A key that matches a field only when letter case is ignored is applied
  // before the exact ones, so the exact spelling wins when both are present.
  struct Match {
    const Key* key;
    std::string_view tomlKey;
    const toml::node* node;
  };
  std::vector<Match> folded, exact;
  for (auto&& [tomlKey, node] : doc) {
    for (const Key& k : kKeys) {
      if (tomlKey.str() == k.name) {
        exact.push_back({&k, tomlKey.str(), &node});
      } else if (EqualFoldAscii(tomlKey.str(), k.name)) {
        folded.push_back({&k, tomlKey.str(), &node});
      }
    }
  }
  for (const auto* list : {&folded, &exact}) {
    for (const Match& m : *list) {
      if (Error e = decode(*m.key, m.tomlKey, *m.node, into)) return e;
    }
  }
  return Error();
}

}  // namespace

Result<Config> Load(const std::string& folder) {
  Result<Config> out{DefaultConfig, Error()};
  const std::string file = path::Join({folder, kFileName});

  // Only a file that is not there is the normal case; anything else that
  // keeps us from reading it is reported. Non-blocking, so a FIFO in its
  // place cannot hold up every start; only a regular file is read at all,
  // so a link to a device cannot feed it without end.
  auto opened = OpenFile(file, O_RDONLY | O_NONBLOCK);
  if (opened.err.Errno() == ENOENT) return out;
  if (opened.err) {
    out.err = opened.err;
    return out;
  }
  auto text = readBounded(opened.value.get(), file);
  if (text.err) {
    out.err = text.err;
    return out;
  }
  if (size_t dots = std::count(text.value.begin(), text.value.end(), '.'); dots > kMaxDots) {
    out.err = Error("toml: " + std::to_string(dots) + " dots, more than the " + std::to_string(kMaxDots) +
                    " a configuration may hold; not parsed");
    return out;
  }

  toml::table doc;
  try {
    doc = toml::parse(text.value, file);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    out.err = Error("toml: line " + std::to_string(at.line) + " column " + std::to_string(at.column) + ": " +
                    std::string(e.description()));
    return out;
  } catch (const std::exception& e) {
    out.err = Error(std::string("toml: ") + e.what());
    return out;
  }
  out.err = decodeDocument(doc, out.value);
  return out;
}

}  // namespace kivo::config
