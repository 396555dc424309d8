#include "client/autoupdater/exitcodes/exitcodes.h"

#include <array>
#include <string_view>

namespace kivo::exitcodes {

namespace {

constexpr std::array<std::string_view, 14> kNames = {
    "Ok",
    "CannotReadInitialVersionCommand",
    "InitialMessageNotVersionCommand",
    "EmptyExpectedVersion",
    "TemporaryDownloadError",
    "BinaryNotAvailable",
    "CannotDownloadBinary",
    "CannotOpenBinaryForReading",
    "CannotOpenBinaryForWriting",
    "MissingBinaryHash",
    "BinaryHashDoesNotMatch",
    "CannotWriteBinary",
    "CannotStartCommand",
    "NativeProtocolError",
};

}  // namespace

std::string String(Code code) {
  const int value = static_cast<int>(code);
  if (value >= 0 && static_cast<size_t>(value) < kNames.size()) return std::string(kNames[value]);
  return "Code(" + std::to_string(value) + ")";
}

}  // namespace kivo::exitcodes
