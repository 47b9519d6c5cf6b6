#pragma once
// Errors are values carrying the exact text meant for the parent or client.
#include <expected>
#include <string>
#include <utility>

namespace vorn {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// A wrapping error appends ": " and the wrapped text.
inline std::unexpected<Error> fail(std::string text, const Error& wrapped) {
  return std::unexpected(Error{std::move(text) + ": " + wrapped.text});
}

}  // namespace vorn
