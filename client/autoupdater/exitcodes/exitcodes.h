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
  // The relay ended because a side ended its stream cleanly.
  Ok = 0,
  // The first frame could not be read, or is not a version message in JSON.
  CannotReadInitialVersionCommand = 1,
  // The first message carries another command than "version".
  InitialMessageNotVersionCommand = 2,
  // The expected version is empty, or not a single path element.
  EmptyExpectedVersion = 3,
  // The storage answered 500 or above.
  TemporaryDownloadError = 4,
  // The storage answered 400 to 499, or the downloaded file was gone.
  BinaryNotAvailable = 5,
  // No usable answer: transport failure, time limit, redirect refused, body
  // too long, a 1xx/2xx/3xx other than 200, a range answer that did not fit.
  CannotDownloadBinary = 6,
  // The binary or the downloaded file could not be opened (or was replaced).
  CannotOpenBinaryForReading = 7,
  // The version folder or the temporary file could not be made.
  CannotOpenBinaryForWriting = 8,
  // The digest header is missing, repeated, empty, too short or unusable, or
  // its signature does not verify.
  MissingBinaryHash = 9,
  // Every download went through but none had the storage's digest.
  BinaryHashDoesNotMatch = 10,
  // Writing the download failed, or its body was cut short.
  CannotWriteBinary = 11,
  // The verified client could not be started.
  CannotStartCommand = 12,
  // A frame in either direction broke the protocol, or a side stopped reading.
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
