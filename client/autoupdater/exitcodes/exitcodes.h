// The launcher's step results, which are also its exit statuses. The names
// are part of the interface with the extension: the error reply carries the
// name, never the number.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::exitcodes {

enum class Code : int {
  Ok = 0,
  CannotReadInitialVersionCommand = 1,
  InitialMessageNotVersionCommand = 2,
  EmptyExpectedVersion = 3,
  TemporaryDownloadError = 4,
  BinaryNotAvailable = 5,
  CannotDownloadBinary = 6,
  CannotOpenBinaryForReading = 7,
  CannotOpenBinaryForWriting = 8,
  MissingBinaryHash = 9,
  BinaryHashDoesNotMatch = 10,
  CannotWriteBinary = 11,
  CannotStartCommand = 12,
  NativeProtocolError = 13,
};

struct Named {
  Code code;
  std::string_view name;
};

// Every code with its name, in the order of their values.
inline constexpr std::array<Named, 14> kCodes{{
    {Code::Ok, "Ok"},
    {Code::CannotReadInitialVersionCommand, "CannotReadInitialVersionCommand"},
    {Code::InitialMessageNotVersionCommand, "InitialMessageNotVersionCommand"},
    {Code::EmptyExpectedVersion, "EmptyExpectedVersion"},
    {Code::TemporaryDownloadError, "TemporaryDownloadError"},
    {Code::BinaryNotAvailable, "BinaryNotAvailable"},
    {Code::CannotDownloadBinary, "CannotDownloadBinary"},
    {Code::CannotOpenBinaryForReading, "CannotOpenBinaryForReading"},
    {Code::CannotOpenBinaryForWriting, "CannotOpenBinaryForWriting"},
    {Code::MissingBinaryHash, "MissingBinaryHash"},
    {Code::BinaryHashDoesNotMatch, "BinaryHashDoesNotMatch"},
    {Code::CannotWriteBinary, "CannotWriteBinary"},
    {Code::CannotStartCommand, "CannotStartCommand"},
    {Code::NativeProtocolError, "NativeProtocolError"},
}};

constexpr bool codesAreConsecutive() {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (static_cast<size_t>(kCodes[i].code) != i || kCodes[i].name.empty()) return false;
  }
  return true;
}
static_assert(codesAreConsecutive(), "kCodes lists every code once, in the order of their values");

// The code's name, or "Code(<decimal value>)" for a value outside the table.
std::string String(Code code);

}  // namespace kivo::exitcodes
