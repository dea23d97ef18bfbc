/*
 * Carries a failure from where it is found to the JavaScript exception the caller sees. A failed
 * Node-API status or a caught JavaScript exception becomes a ModuleError, which travels as a C++
 * exception until throw_error turns it into a pending JavaScript one. The error may own a
 * reference to the original exception object, so moves hand that reference over and release()
 * drops it once. An original that is an Error object is thrown again as itself; otherwise a new
 * Error is built from the status name and message.
 */
#include "src/error.h"

#include <utility>

namespace brasswick::js {

// Status 9 maps to GenericFailure, while 23 lies past the named range and becomes Unknown.
Status status_from(napi_status status) {
  auto value = static_cast<std::uint32_t>(status);
  return value <= 22 ? static_cast<Status>(value) : Status::Unknown;
}

const char* status_name(Status status) {
  // Indexed by the enum's value, so the order must match Status with no gaps. Unknown is 1024,
  // past the 23 entries, and takes the fallback below.
  static constexpr const char* kNames[] = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  auto value = static_cast<std::uint32_t>(status);
  return value < std::size(kNames) ? kNames[value] : "Unknown";
}

ModuleError::ModuleError(Status status, std::string message)
    : status_(status), message_(std::move(message)) {}

ModuleError::ModuleError(napi_status status, std::string message)
    : ModuleError(status_from(status), std::move(message)) {}

// The source is left without a reference, so only one of the two objects ever releases it.
ModuleError::ModuleError(ModuleError&& other) noexcept
    : status_(other.status_),
      message_(std::move(other.message_)),
      env_(std::exchange(other.env_, nullptr)),
      value_(std::exchange(other.value_, nullptr)) {}

ModuleError& ModuleError::operator=(ModuleError&& other) noexcept {
  if (this != &other) {
    // The reference held so far must go before value_ is overwritten, or nothing could delete it
    // any more.
    release();
    status_ = other.status_;
    message_ = std::move(other.message_);
    env_ = std::exchange(other.env_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

ModuleError::~ModuleError() { release(); }

// Safe to repeat: value_ is cleared, so the destructor does nothing after build_error has already
// released. The count starts at 1, so one unref brings it to 0 and the reference is deleted.
void ModuleError::release() noexcept {
  if (value_ != nullptr) {
    std::uint32_t count = 0;
    if (napi_reference_unref(env_, value_, &count) == napi_ok && count == 0) {
      napi_delete_reference(env_, value_);
    }
    value_ = nullptr;
  }
}

std::string ModuleError::text() const {
  std::string out = status_name(status_);
  if (!message_.empty()) {
    out += ", ";
    out += message_;
  }
  return out;
}

// Returns this same object as an rvalue, not a copy, so the result must be used or moved from
// while the object still lives.
ModuleError&& ModuleError::append(std::string_view suffix) && {
  message_ += suffix;
  return std::move(*this);
}

void check(napi_status status, std::string message) {
  if (status != napi_ok) throw ModuleError(status, std::move(message));
}

ModuleError error_from_exception(napi_env env) {
  napi_value exception = nullptr;
  // The exception has to be cleared first, because the string coercion below may run JavaScript
  // and fails while one is pending.
  check(napi_get_and_clear_last_exception(env, &exception),
        "Failed to get and clear last exception");

  std::string message;
  napi_value text = nullptr;
  size_t length = 0;
  if (napi_coerce_to_string(env, exception, &text) == napi_ok &&
      napi_get_value_string_utf8(env, text, nullptr, 0, &length) == napi_ok) {
    message.resize(length);
    // The first call gave the length without the terminator. For 5 bytes the buffer size passed is
    // 6, and the final zero lands on the string's own terminator.
    napi_get_value_string_utf8(env, text, message.data(), length + 1, &length);
    message.resize(length);
  } else {
    // A value without a string form (a Symbol) throws from the coercion.
    napi_value ignored = nullptr;
    // Left pending, this second exception would be the one throw_error finds and throws, in place
    // of the original. The message stays empty.
    napi_get_and_clear_last_exception(env, &ignored);
  }

  ModuleError error(Status::GenericFailure, std::move(message));
  napi_valuetype type = napi_undefined;
  // Only objects can be referenced; a primitive exception is never passed
  // through unchanged anyway, since only error objects are.
  if (napi_typeof(env, exception, &type) == napi_ok &&
      (type == napi_object || type == napi_function)) {
    // env_ is set only along with a live reference; without one, build_error falls back to the
    // message text.
    if (napi_create_reference(env, exception, 1, &error.value_) == napi_ok) error.env_ = env;
  }
  return error;
}

napi_value build_error(napi_env env, ModuleError& error) {
  if (error.value_ != nullptr) {
    napi_value value = nullptr;
    napi_status got = napi_get_reference_value(env, error.value_, &value);
    // The handle in value keeps the object alive from here on, so the reference can go before the
    // checks.
    error.release();
    bool is_error = false;
    if (got == napi_ok && value != nullptr && napi_is_error(env, value, &is_error) == napi_ok &&
        is_error) {
      return value;
    }
  }
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  const std::string& text = error.message_;
  if (napi_create_string_utf8(env, status_name(error.status_), NAPI_AUTO_LENGTH, &code) !=
          napi_ok ||
      napi_create_string_utf8(env, text.data(), text.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

// Moving into a local means that a reference still held is released on each return path.
void throw_error(napi_env env, ModuleError&& error) noexcept {
  ModuleError owned(std::move(error));
  // A check() that failed with napi_pending_exception ends here: the JavaScript exception is
  // already in place and needs no second throw.
  if (owned.status_ == Status::PendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) return;
  if (pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  try {
    napi_value value = build_error(env, owned);
    if (value != nullptr) {
      napi_throw(env, value);
    } else {
      napi_throw_error(env, status_name(owned.status_), "Failed to create the JavaScript error");
    }
  } catch (...) {
    // Passes ready-made text, since building another std::string could fail again, and an
    // exception leaving a noexcept function ends the process.
    napi_throw_error(env, "GenericFailure", kOutOfMemory);
  }
}

void throw_internal(napi_env env, const char* what) noexcept {
  try {
    // Joining the prefix to the text may itself run out of memory, hence the try around it.
    throw_error(env, ModuleError(Status::GenericFailure, std::string("Internal error: ") + what));
  } catch (...) {
    napi_throw_error(env, "GenericFailure", kOutOfMemory);
  }
}

}  // namespace brasswick::js
