// The module error and the one way it reaches JavaScript.
//
// Inside the boundary a failure is a ModuleError thrown as a C++ exception;
// the callback guard catches it (and anything else, std::bad_alloc included)
// and throws it to JavaScript with throw_error(). Nothing escapes into V8.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brasswick::js {

// A Node-API status as JavaScript sees it in `code`; 1 to 22 as Node-API
// numbers them, everything else Unknown.
enum class Status : std::uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

Status status_from(napi_status status);
const char* status_name(Status status);

class ModuleError {
 public:
  ModuleError(Status status, std::string message);
  ModuleError(napi_status status, std::string message);
  ModuleError(ModuleError&& other) noexcept;
  ModuleError& operator=(ModuleError&& other) noexcept;
  ModuleError(const ModuleError&) = delete;
  ModuleError& operator=(const ModuleError&) = delete;
  ~ModuleError();

  Status status() const { return status_; }
  const std::string& message() const { return message_; }
  // "{status}, {message}", or the status name alone for an empty message.
  std::string text() const;

  ModuleError&& append(std::string_view suffix) &&;

 private:
  friend ModuleError error_from_exception(napi_env env);
  friend void throw_error(napi_env env, ModuleError&& error) noexcept;
  friend napi_value build_error(napi_env env, ModuleError& error);

  void release() noexcept;

  Status status_;
  std::string message_;
  // A caught JavaScript exception, kept alive by a reference of count 1.
  napi_env env_ = nullptr;
  napi_ref value_ = nullptr;
};

// Fails with `message` and the call's status unless the call succeeded.
inline void check(napi_status status, const char* message) {
  if (status != napi_ok) throw ModuleError(status, message);
}
void check(napi_status status, std::string message);

// Takes the pending exception of a call into JavaScript as a module error.
ModuleError error_from_exception(napi_env env);

// An engine error reaches JavaScript with its own text and GenericFailure.
template <typename T>
T take(Result<T>&& result) {
  if (!result) throw ModuleError(Status::GenericFailure, std::move(result.take_error().message));
  return std::move(result).value();
}

// Throws the error to JavaScript, unless an exception is pending already:
// then that one is thrown (it always wins) and the error is dropped.
void throw_error(napi_env env, ModuleError&& error) noexcept;

// Throws an internal failure (no ModuleError could be made) as GenericFailure.
void throw_internal(napi_env env, const char* what) noexcept;

// Runs a callback body; every C++ failure becomes a thrown JavaScript error
// and the callback returns no value.
template <typename Body>
napi_value guard(napi_env env, Body&& body) noexcept {
  try {
    return body();
  } catch (ModuleError& error) {
    throw_error(env, std::move(error));
  } catch (const std::bad_alloc&) {
    throw_internal(env, kOutOfMemory);
  } catch (const std::exception& error) {
    throw_internal(env, error.what());
  } catch (...) {
    throw_internal(env, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace brasswick::js
