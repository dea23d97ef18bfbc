/*
 * Sits between Node-API and the engine: it checks and converts JavaScript arguments, and turns
 * engine results and C++ failures back into JavaScript values. Callbacks are collected in a list
 * during static initialisation, and register_face later puts them on the exports object. Inside a
 * callback the readers and converters report trouble by throwing; face_guard catches,
 * current_failure maps the exception to a FaceError, and make_error builds the object thrown to
 * JavaScript. A callback fetches its encoder first, since read_policy needs it, and check_specials
 * then needs both the text and the policy. The list of functions and the table of built encoders
 * are the state shared across calls.
 */
#include "src/app/face.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/utf8.h"
#include "encodings/catalogue.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

struct FaceFunction {
  const char* name;
  napi_callback callback;
};

// A function-local static, so the list exists before any initialiser uses it.
std::vector<FaceFunction>& face_functions() {
  static std::vector<FaceFunction> functions;
  return functions;
}

// Generic leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
const char* code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidUtf8: return "InvalidUtf8";
    case ErrorKind::UnknownToken: return "UnknownToken";
    case ErrorKind::Cancelled: return "AbortError";
    case ErrorKind::Generic: break;
  }
  return "GenericFailure";
}

// The length is passed explicitly, so the view needs no terminator and may contain zero bytes.
napi_value string_value(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  check(napi_create_string_utf8(env, text.data(), text.size(), &value),
        "Failed to create a string");
  return value;
}

// Encoders by encoding number; built on first use, never freed (work on
// other threads may hold them until the process ends).
constexpr std::size_t kMaxEncodings = 64;
// Taken only while a slot is empty. It is one lock for the whole table, so first uses of two
// different encodings build one after the other.
std::mutex encoders_lock;
// Null means not built yet; once set, a slot keeps its pointer, which is why encoder_at can hand
// out plain references.
std::array<std::atomic<const CoreBPE*>, kMaxEncodings> encoders{};

}  // namespace

// The result exists so that the registration macro can initialise a static bool with it, which is
// what makes the call run at load time. The name pointer is stored as it is, so it must stay valid
// until register_face has run; a string literal does.
bool add_face_function(const char* name, napi_callback callback) {
  face_functions().push_back({name, callback});
  return true;
}

// Presence alone counts, not the marker's value. A failing Node-API call answers false rather than
// throwing, as there is no guard around this function.
bool is_face_request(napi_env env) {
  napi_value global = nullptr;
  napi_value key = nullptr;
  bool has = false;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_create_string_utf8(env, kFaceMarker, NAPI_AUTO_LENGTH, &key) != napi_ok ||
      napi_has_own_property(env, global, key, &has) != napi_ok) {
    return false;
  }
  return has;
}

napi_value register_face(napi_env env, napi_value exports) {
  return face_guard(env, [&] {
    for (const FaceFunction& entry : face_functions()) {
      napi_value function = nullptr;
      check(napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, nullptr,
                                 &function),
            std::string("Failed to register function `") + entry.name + "`");
      check(napi_set_named_property(env, exports, entry.name, function),
            std::string("Failed to register function `") + entry.name + "`");
    }
    return exports;
  });
}

// The type stays a plain Error, so JavaScript tells engine failures apart by `code`; token, offset
// and index stay empty.
FaceError from_engine(Error&& error) {
  FaceError face;
  face.code = code_of(error.kind);
  face.message = std::move(error.message);
  return face;
}

// Rethrows the exception being handled so that the catch clauses can sort it by type; with none in
// flight, the bare throw would end the process. The bad_alloc clause must stand before
// std::exception, its base class, or it would never be reached.
FaceError current_failure() {
  try {
    throw;
  } catch (FaceError& error) {
    return std::move(error);
  } catch (ModuleError& error) {
    return FaceError{
        FaceError::Type::Error, status_name(error.status()), error.message(), {}, {}, {}};
  } catch (const std::bad_alloc&) {
    return FaceError{FaceError::Type::Error, "GenericFailure", kOutOfMemory, {}, {}, {}};
  } catch (const std::exception& error) {
    return FaceError{FaceError::Type::Error, "GenericFailure", error.what(), {}, {}, {}};
  } catch (...) {
    return FaceError{FaceError::Type::Error, "GenericFailure", "unknown C++ exception", {}, {}, {}};
  }
}

// Can itself throw when a Node-API call fails; face_guard has an inner catch for that. The
// optional fields are tested for presence, not value, so an offset or index of 0 is still set.
napi_value make_error(napi_env env, const FaceError& error) {
  napi_value code = string_value(env, error.code);
  napi_value message = string_value(env, error.message);
  napi_value value = nullptr;
  switch (error.type) {
    case FaceError::Type::TypeError:
      check(napi_create_type_error(env, code, message, &value), "Failed to create an error");
      break;
    case FaceError::Type::RangeError:
      check(napi_create_range_error(env, code, message, &value), "Failed to create an error");
      break;
    case FaceError::Type::Error:
      check(napi_create_error(env, code, message, &value), "Failed to create an error");
      break;
  }
  if (error.token)
    check(napi_set_named_property(env, value, "token", string_value(env, *error.token)),
          "Failed to set token");
  if (error.offset) {
    check(napi_set_named_property(env, value, "offset",
                                  to_number(env, static_cast<double>(*error.offset))),
          "Failed to set offset");
  }
  if (error.index) {
    check(napi_set_named_property(env, value, "index",
                                  to_number(env, static_cast<double>(*error.index))),
          "Failed to set index");
  }
  return value;
}

void throw_type_error(std::string message) {
  throw FaceError{
      FaceError::Type::TypeError, "ERR_INVALID_ARG_TYPE", std::move(message), {}, {}, {}};
}

void throw_range_error(std::string message) {
  throw FaceError{FaceError::Type::RangeError, "ERR_OUT_OF_RANGE", std::move(message), {}, {}, {}};
}

const CoreBPE& encoder_at(napi_env env, napi_value id) {
  double number = -1;
  if (napi_get_value_double(env, id, &number) != napi_ok)
    throw_type_error("The encoding must be a number");
  const auto list = named_encodings();
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // range is tested before the cast, because converting an out-of-range double to an integer is
  // undefined. The last comparison refuses fractions: 1.5 casts to 1, and 1 differs from 1.5.
  if (!(number >= 0 && number < static_cast<double>(std::min(list.size(), kMaxEncodings))) ||
      number != static_cast<double>(static_cast<std::size_t>(number))) {
    throw_range_error("Unknown encoding number");
  }
  const auto index = static_cast<std::size_t>(number);
  // The usual path takes no lock. Acquire pairs with the release store below, so a thread that
  // sees the pointer also sees the finished encoder behind it.
  if (const CoreBPE* built = encoders[index].load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(encoders_lock);
  // Another thread may have built the encoder while this one waited for the lock; without this
  // second look it would be built twice and the first copy replaced.
  if (const CoreBPE* built = encoders[index].load(std::memory_order_acquire)) return *built;
  // If building fails, take_value throws before the store: the slot stays null and a later call
  // tries again.
  auto made = std::make_unique<CoreBPE>(take_value(list[index].make()));
  encoders[index].store(made.get(), std::memory_order_release);
  // Gives up ownership only after the pointer is published; from here the table keeps the encoder
  // alive.
  return *made.release();
}

std::optional<TypedArray> typed_array_of(napi_env env, napi_value value,
                                         napi_typedarray_type kind) {
  bool typed = false;
  check(napi_is_typedarray(env, value, &typed), "Failed to read the type of a value");
  if (!typed) return std::nullopt;
  TypedArray array;
  napi_typedarray_type found = napi_int8_array;
  check(napi_get_typedarray_info(env, value, &found, &array.length, &array.data, &array.buffer,
                                 nullptr),
        "Failed to read a typed array");
  if (found != kind) return std::nullopt;
  // Keeps a null pointer from being paired with a nonzero length, so callers may form a view or
  // span from the two directly.
  if (array.data == nullptr) array.length = 0;
  return array;
}

// The span looks straight into the JavaScript buffer, so it is meant for use within the call and
// not for work that outlives it.
std::span<const Rank> read_ranks(napi_env env, napi_value value) {
  const std::optional<TypedArray> array = typed_array_of(env, value, napi_uint32_array);
  if (!array) throw_type_error("The \"tokens\" argument must be a Uint32Array");
  if (array->length == 0) return {};
  return {static_cast<const Rank*>(array->data), array->length};
}

// `lossy` and `copy` matter for byte input only: a string is converted by to_text and owned in
// either case. `argument` is the name shown in the TypeError.
Text read_text(napi_env env, napi_value value, bool lossy, bool copy, const char* argument) {
  Text text;
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), "Failed to read the type of a value");
  if (type == napi_string) {
    text.storage = to_text(env, value);
    text.owned = true;
    return text;
  }
  const std::optional<TypedArray> array = typed_array_of(env, value, napi_uint8_array);
  if (!array) {
    throw_type_error(std::string("The \"") + argument +
                     "\" argument must be a string or a Uint8Array");
  }
  text.bytes = true;
  const std::string_view bytes(static_cast<const char*>(array->data), array->length);
  // Bytes over a SharedArrayBuffer may change under the engine's feet: they
  // are always copied, and then checked.
  bool plain = false;
  check(napi_is_arraybuffer(env, array->buffer, &plain), "Failed to read the type of a value");
  if (!plain) copy = true;
  // Repairing writes into the text's own storage, which satisfies `copy` as well. Valid bytes fall
  // through and are copied or borrowed unchanged.
  if (lossy && check_utf8(bytes)) {
    append_lossy_utf8(bytes, text.storage);
    text.owned = true;
  } else if (copy) {
    text.storage.assign(bytes);
    text.owned = true;
  } else {
    text.borrowed = bytes;
  }
  return text;
}

Text read_text_once(napi_env env, napi_value value, bool lossy, const char* argument) {
  // Short strings are read in one pass by to_text already; past this size
  // the worst-case room is not worth it.
  constexpr std::size_t kShortUnits = 1 << 14;
  constexpr std::size_t kLongUnits = 1 << 24;
  std::size_t units = 0;
  // A value that is not a string fails this length query and goes to read_text, which accepts
  // bytes or throws the TypeError. For strings the one-pass route covers 16385 to 16777216 units;
  // at the top it reserves 3 * 16777216 + 1 = 50331649 bytes.
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &units) != napi_ok ||
      units <= kShortUnits || units > kLongUnits) {
    return read_text(env, value, lossy, false, argument);
  }
  Text text;
  // A plain new[] leaves the characters uninitialised; make_unique would zero them and so touch
  // the whole block. Three bytes a unit is enough because a surrogate pair takes four bytes for
  // its two units; the extra byte is for a terminator.
  text.scratch.reset(new char[3 * units + 1]);
  // `owned` stays false, so view() returns this view. It survives moving the Text, since a moved
  // unique_ptr keeps its heap block at the same address.
  text.borrowed =
      std::string_view(text.scratch.get(), read_utf8(env, value, units, text.scratch.get()));
  text.known_valid = true;
  return text;
}

// There is no truthiness conversion: undefined, 1 or "true" read as false, so an omitted argument
// means false.
bool read_flag(napi_env env, napi_value value) {
  bool flag = false;
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), "Failed to read the type of a value");
  if (type == napi_boolean)
    check(napi_get_value_bool(env, value, &flag), "Failed to read a boolean");
  return flag;
}

namespace {

// null: none; true: all; an array of strings: those.
void read_set(napi_env env, napi_value value, bool& all, AllowedSet& set, const char* argument) {
  // For null or undefined, `all` keeps whatever the caller put there, so the caller must set its
  // default first. A boolean false ends up as none.
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), "Failed to read the type of a value");
  if (type == napi_null || type == napi_undefined) return;
  if (type == napi_boolean) {
    all = read_flag(env, value);
    return;
  }
  bool is_array = false;
  check(napi_is_array(env, value, &is_array), "Failed to read the type of a value");
  if (!is_array)
    throw_type_error(std::string("The \"") + argument +
                     "\" option must be 'all' or an iterable of strings");
  std::vector<std::string> texts = to_list<std::string>(env, value, to_text);
  set.insert(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

}  // namespace

// Allowing wins over refusing. With allowed {A}, refused {A, B} and refuse_others false, A passes,
// B is refused and C passes; with refuse_others true, C is refused as well.
bool SpecialPolicy::refuses(std::string_view token) const {
  if (allow_all) return false;
  const std::string key(token);
  if (allowed.count(key) != 0) return false;
  return refuse_others || refused.count(key) != 0;
}

SpecialPolicy read_policy(napi_env env, const CoreBPE& bpe, napi_value allowed,
                          napi_value disallowed) {
  SpecialPolicy policy;
  read_set(env, allowed, policy.allow_all, policy.allowed, "allowedSpecial");
  if (policy.allow_all) {
    policy.every = bpe.every_special_token();
    // Without a ready-made set from the encoder, the token texts are copied into `allowed`, so
    // allowed_set() gives the full set either way.
    if (policy.every == nullptr) {
      for (std::string& token : take_value(bpe.special_tokens()))
        policy.allowed.insert(std::move(token));
    }
  }
  // The member defaults to true and read_set leaves it alone for null, so without this line
  // passing null would refuse the tokens that are not allowed.
  policy.refuse_others = false;
  read_set(env, disallowed, policy.refuse_others, policy.refused, "disallowedSpecial");
  return policy;
}

FaceError disallowed_special(const SpecialFound& found, const Text& text) {
  // The engine reports a byte offset into UTF-8, while JavaScript indexes strings by UTF-16 unit,
  // so for a string the text before the token is measured again. After a single "é", byte offset 2
  // becomes offset 1.
  const std::size_t offset =
      text.bytes ? found.offset : utf16_length(text.view().substr(0, found.offset));
  FaceError error;
  error.code = "DisallowedSpecialToken";
  error.message =
      "The text contains the special token " + std::string(found.token) + " at " +
      (text.bytes ? "byte offset " : "offset ") + std::to_string(offset) +
      ", which is not allowed: name it in allowedSpecial to encode it as a special token, or pass "
      "disallowedSpecial: [] to encode it as ordinary text";
  error.token = std::string(found.token);
  error.offset = offset;
  return error;
}

void check_specials(const CoreBPE& bpe, const Text& text, const SpecialPolicy& policy) {
  // Skips the scan of the text when nothing could be refused, as with an empty disallowedSpecial
  // array.
  if (policy.allow_all || (!policy.refuse_others && policy.refused.empty())) return;
  const auto found =
      bpe.find_special(text.view(), [&](std::string_view token) { return policy.refuses(token); });
  if (found) throw disallowed_special(*found, text);
}

napi_value to_uint32_array(napi_env env, std::vector<Rank>&& ranks) {
  // Read before the vector may be moved from, since ranks.size() can no longer be relied on
  // afterwards.
  const std::size_t length = ranks.size();
  napi_value buffer = nullptr;
  constexpr std::size_t kHandOver = 1 << 16;  // below this, a copy costs less than a finaliser
  if (length >= kHandOver) {
    // The vector moves to the heap so that its buffer outlives this call; the finaliser deletes it
    // when the ArrayBuffer is collected.
    auto owned = std::make_unique<std::vector<Rank>>(std::move(ranks));
    void* data = owned->data();
    napi_status status = napi_create_external_arraybuffer(
        env, data, length * sizeof(Rank),
        [](napi_env, void*, void* hint) { delete static_cast<std::vector<Rank>*>(hint); },
        owned.get(), &buffer);
    if (status == napi_ok) {
      // Ownership passes to the finaliser only on success; on failure the unique_ptr still holds
      // the vector, which is moved back for the copy below.
      owned.release();
    } else {
      ranks = std::move(*owned);  // external buffers not allowed here: copy
      buffer = nullptr;
    }
  }
  if (buffer == nullptr) {
    void* data = nullptr;
    check(napi_create_arraybuffer(env, length * sizeof(Rank), &data, &buffer),
          "Failed to create an ArrayBuffer");
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length != 0) std::memcpy(data, ranks.data(), length * sizeof(Rank));
  }
  napi_value array = nullptr;
  check(napi_create_typedarray(env, napi_uint32_array, length, buffer, 0, &array),
        "Failed to create a Uint32Array");
  return array;
}

// Copies, so `bytes` need only live until the return; decodeBytes passes a view of a temporary
// string.
napi_value to_uint8_array(napi_env env, std::string_view bytes) {
  void* data = nullptr;
  napi_value buffer = nullptr;
  check(napi_create_arraybuffer(env, bytes.size(), &data, &buffer),
        "Failed to create an ArrayBuffer");
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  napi_value array = nullptr;
  check(napi_create_typedarray(env, napi_uint8_array, bytes.size(), buffer, 0, &array),
        "Failed to create a Uint8Array");
  return array;
}

// A double holds integers exactly up to 2^53, so larger counts would be rounded.
napi_value to_number(napi_env env, double number) {
  napi_value value = nullptr;
  check(napi_create_double(env, number, &value), "Failed to create a number");
  return value;
}

}  // namespace brasswick::js::app
