// The kinds of error the recording layer throws; each front end maps them to its own (the CLI to
// its exit status, the Python extension to ValueError or OSError).
#pragma once

#include <stdexcept>
#include <string>

namespace recording {

// Bad input: a recording that cannot be read or is not what it claims to be (CLI exit status 1).
// `code` is the errno of a failed open or read of `file` (Python: OSError), 0 for bad contents
// (Python: ValueError).
struct InputError : std::runtime_error {
  explicit InputError(const std::string &what, int code = 0, std::string file = {})
      : std::runtime_error(what), code(code), file(std::move(file)) {}
  int code;
  std::string file;
};

// A value the caller gave is impossible, such as a threshold that is not a number (CLI exit status
// 2, Python ValueError).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A datatype the caller named is not known, is real, or contradicts the recording's metadata
// (CLI exit status 2, Python thresh.recording.DatatypeError).
struct DatatypeError : UsageError {
  using UsageError::UsageError;
};

// The output cannot be written (CLI exit status 1, Python OSError); `code` is the errno, or 0.
struct OutputError : std::runtime_error {
  explicit OutputError(const std::string &what, int code = 0) : std::runtime_error(what), code(code) {}
  int code;
};

// strerror of the current errno, as a std::string.
std::string errno_text();

}  // namespace recording
