#pragma once
// Errors are values carrying the exact text meant for the parent or client,
// and a kind for code that must decide by what went wrong: texts are for
// people and are never compared.
#include <expected>
#include <string>
#include <utility>

namespace vorn {

enum class ErrorKind {
  Other,
  NoAnswer,    // a server stayed silent until the deadline
  NoSuchHost,  // a resolver said the name does not exist
  TimedOut,    // an operation's own limit passed
  Cancelled,   // the caller gave up
  Closed,      // what it ran on was closed under it
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{std::move(text), kind});
}

// A wrapping error appends ": " and the wrapped text, and keeps its kind.
inline std::unexpected<Error> fail(std::string text, const Error& wrapped) {
  return std::unexpected(Error{std::move(text) + ": " + wrapped.text, wrapped.kind});
}

}  // namespace vorn
