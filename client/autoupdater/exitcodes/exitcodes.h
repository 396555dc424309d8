// The launcher's step results, which are also its exit statuses. The names
// are part of the interface with the extension: the error reply carries the
// name, never the number.
#pragma once

#include <string>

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

// The code's name, or "Code(<decimal value>)" for a value outside the table.
std::string String(Code code);

}  // namespace kivo::exitcodes
