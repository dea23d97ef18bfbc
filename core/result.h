// Errors are values: every engine operation returns Result<T>, and the Node
// boundary turns an error into exactly one thrown JavaScript error.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <variant>

namespace brasswick {

// What kind of failure an Error is, for callers that react differently to
// each (the main entry reports every kind alike).
enum class ErrorKind {
  Generic,
  InvalidUtf8,   // text to encode, or decoded bytes, are not valid UTF-8
  UnknownToken,  // a rank that neither decoder knows
  Cancelled,     // the caller's cancel flag was set
};

// An engine failure. Engine errors always reach the main entry's JavaScript
// with code "GenericFailure"; only the message varies.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Generic;
};

// The text of every allocation failure, in the engine and at the boundary.
inline constexpr char kOutOfMemory[] = "Out of memory";
inline Error out_of_memory() { return Error{kOutOfMemory}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const Error& error() const { return std::get<1>(state_); }
  Error&& take_error() { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// Runs `body` and turns an escaping allocation failure (or any other
// exception from the standard library) into an error value.
template <typename T, typename F>
Result<T> guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return Error{std::string("Internal error: ") + e.what()};
  }
}

}  // namespace brasswick
