// Errors are values: every engine operation returns Result<T>, and the Node
// boundary turns an error into exactly one thrown JavaScript error.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace brasswick {

// An engine failure. Engine errors always reach JavaScript with code
// "GenericFailure"; only the message varies.
struct Error {
  std::string message;
};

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

}  // namespace brasswick
