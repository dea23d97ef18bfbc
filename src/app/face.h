// The application face: the native functions behind `brasswick/encoding`.
//
// The addon file is loaded a second time for this face (lib/encoding/native.js)
// while a marker property is set on the global object; the module entry sees
// the marker and fills the exports object with the functions registered here
// instead of the main exports, which stay exactly as they are. Node-API gives
// each load its own environment, so nothing of one face is visible from the
// other. (The marker is on the global object rather than on the exports
// object because Deno hands the entry a fresh exports object of its own.)
//
// A function joins the face with one line in its own file:
//   BRASSWICK_FACE_FUNCTION("count", count);
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_bpe.h"
#include "src/error.h"

namespace brasswick::js::app {

// The property of the global object that asks for this face.
inline constexpr const char* kFaceMarker = "brasswick:application";

bool is_face_request(napi_env env);
napi_value register_face(napi_env env, napi_value exports);
bool add_face_function(const char* name, napi_callback callback);

#define BRASSWICK_FACE_FUNCTION(name, callback)              \
  [[maybe_unused]] static const bool registered_##callback = \
      ::brasswick::js::app::add_face_function(name, callback)

// A failure as the application entry reports it: the JavaScript class, a
// `code`, the message, and optionally the special token and offset of a
// refused special token.
struct FaceError {
  enum class Type { Error, TypeError, RangeError };
  Type type = Type::Error;
  std::string code;
  std::string message;
  std::optional<std::string> token;
  std::optional<std::size_t> offset;
  std::optional<std::size_t> index;  // batch calls: the text it is about
};

// An engine error with its kind as the code.
FaceError from_engine(Error&& error);
template <typename T>
T take_value(Result<T>&& result) {
  if (!result) throw from_engine(result.take_error());
  return std::move(result).value();
}

// The error object of a failure (for throwing, or rejecting a promise).
napi_value make_error(napi_env env, const FaceError& error);
// Any C++ failure in flight (FaceError, ModuleError, bad_alloc, ...) as a
// FaceError; call it inside a catch block only.
FaceError current_failure();

// Runs a callback body; every C++ failure becomes a thrown JavaScript error.
template <typename Body>
napi_value face_guard(napi_env env, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      FaceError error = current_failure();
      bool pending = false;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return nullptr;
      napi_throw(env, make_error(env, error));
    } catch (...) {
      napi_throw_error(env, "GenericFailure", kOutOfMemory);
    }
  }
  return nullptr;
}

[[noreturn]] void throw_type_error(std::string message);
[[noreturn]] void throw_range_error(std::string message);

// --- reading arguments ----------------------------------------------------------

// The elements of `value` when it is a typed array of `kind`, with the array
// buffer behind it; nullopt for any other value.
struct TypedArray {
  void* data = nullptr;
  std::size_t length = 0;
  napi_value buffer = nullptr;
};
std::optional<TypedArray> typed_array_of(napi_env env, napi_value value, napi_typedarray_type kind);

// The ranks of a Uint32Array, in place; a TypeError for any other value.
std::span<const Rank> read_ranks(napi_env env, napi_value value);

// The encoder of an encoding number (its place in named_encodings()), built
// once per process and shared by every environment and thread.
const CoreBPE& encoder_at(napi_env env, napi_value id);

// Text given as a string (converted to UTF-8) or as UTF-8 bytes in a
// Uint8Array. Bytes are used in place unless `copy` (work that outlives the
// call); with `lossy`, invalid UTF-8 in them is replaced with U+FFFD.
struct Text {
  std::string storage;
  std::string_view borrowed;  // the bytes in place, unless `owned`
  bool owned = false;
  bool bytes = false;

  // Not kept as a member: a moved std::string may move its characters.
  std::string_view view() const { return owned ? std::string_view(storage) : borrowed; }

  std::unique_ptr<char[]> scratch;  // read_text_once: what `borrowed` views
  bool known_valid = false;         // converted here from UTF-16: valid UTF-8 as made
};
Text read_text(napi_env env, napi_value value, bool lossy, bool copy, const char* argument);
// As read_text, for a text used only during the call: a long string is
// converted in one pass into room for its worst case (3 bytes a UTF-16 unit,
// of which only what is written is ever touched) instead of measured first.
Text read_text_once(napi_env env, napi_value value, bool lossy, const char* argument);
bool read_flag(napi_env env, napi_value value);

// Which special tokens a call encodes as such and which it refuses to find
// in the text: JavaScript passes null (none), true (all; for refusal, every
// one that is not allowed) or an array of token texts.
struct SpecialPolicy {
  bool allow_all = false;
  AllowedSet allowed;                 // the named ones; see allowed_set()
  const AllowedSet* every = nullptr;  // the encoder's whole set, when allow_all
  bool refuse_others = true;
  AllowedSet refused;

  // What the engine is given: with allow_all, a set kept for the life of the
  // process, so that a call with 'all' copies no token texts.
  const AllowedSet& allowed_set() const { return every != nullptr ? *every : allowed; }
  bool refuses(std::string_view token) const;
};
SpecialPolicy read_policy(napi_env env, const CoreBPE& bpe, napi_value allowed,
                          napi_value disallowed);

// Throws DisallowedSpecialToken for the first refused special token in the
// text; offsets count UTF-16 units of a string, bytes of a byte input.
void check_specials(const CoreBPE& bpe, const Text& text, const SpecialPolicy& policy);
FaceError disallowed_special(const SpecialFound& found, const Text& text);

// --- results --------------------------------------------------------------------

// A Uint32Array of the ranks; a large result hands its buffer over without a
// copy where the runtime allows external buffers.
napi_value to_uint32_array(napi_env env, std::vector<Rank>&& ranks);
napi_value to_uint8_array(napi_env env, std::string_view bytes);
napi_value to_number(napi_env env, double number);

}  // namespace brasswick::js::app
