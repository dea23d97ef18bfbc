#include "src/convert.h"

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/decode_units.h"
#include "core/packed_ranks.h"
#include "core/utf8.h"
#include "src/external_string.h"
#include "src/heap.h"
#include "src/script_helpers.h"

namespace brasswick::js {
namespace {

// Reads a string known to be one: the two-call protocol, one buffer, no copy.
std::string read_string(napi_env env, napi_value value, size_t length) {
  std::string text;
  text.resize(length);
  size_t written = 0;
  check(napi_get_value_string_utf8(env, value, text.data(), length + 1, &written),
        "Failed to read JavaScript string");
  text.resize(written);
  return text;
}

// The UTF-16 of a string of `units` units.
std::unique_ptr<char16_t[]> read_units(napi_env env, napi_value string, std::size_t units) {
  std::unique_ptr<char16_t[]> copy(new char16_t[units + 1]);
  size_t written = 0;
  check(napi_get_value_string_utf16(env, string, copy.get(), units + 1, &written),
        "Failed to read JavaScript string");
  if (written != units)
    throw ModuleError(Status::GenericFailure, "Failed to read JavaScript string");
  return copy;
}

std::string coerced_text(napi_env env, napi_value value) {
  napi_value string = nullptr;
  check(napi_coerce_to_string(env, value, &string), "Failed to coerce JavaScript value to string");
  size_t length = 0;
  check(napi_get_value_string_utf8(env, string, nullptr, 0, &length),
        "Failed to read JavaScript string");
  return read_string(env, string, length);
}

// Quoted values are cut after this many UTF-16 units, marked with "…": a
// 50 MB Buffer passed by mistake must not make a message of 180 M characters.
constexpr std::size_t kQuotedUnits = 200;
constexpr std::string_view kCut = "\u2026";

// A string for a message: whole when short, else its first kQuotedUnits
// units (a pair never split) and the cut mark; lone surrogates as U+FFFD.
std::string quoted(napi_env env, napi_value string) {
  size_t units = 0;
  check(napi_get_value_string_utf16(env, string, nullptr, 0, &units),
        "Failed to read JavaScript string");
  if (units <= kQuotedUnits) {
    size_t length = 0;
    check(napi_get_value_string_utf8(env, string, nullptr, 0, &length),
          "Failed to read JavaScript string");
    return read_string(env, string, length);
  }
  // One unit more than is kept, to see whether the last kept one starts a pair.
  char16_t head[kQuotedUnits + 2];
  check(napi_get_value_string_utf16(env, string, head, std::size(head), &units),
        "Failed to read JavaScript string");
  const auto is_high = [](char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; };
  const auto is_low = [](char16_t unit) { return unit >= 0xDC00 && unit < 0xE000; };
  units = is_high(head[kQuotedUnits - 1]) && is_low(head[kQuotedUnits]) ? kQuotedUnits - 1
                                                                        : kQuotedUnits;
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t unit = head[i];
    if (is_high(head[i]) && i + 1 < units && is_low(head[i + 1])) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (head[++i] - 0xDC00));
    } else {
      append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? char32_t{0xFFFD} : unit);
    }
  }
  out += kCut;
  return out;
}

// What JSON.stringify makes of a Buffer, cut as quoted() cuts, from its bytes.
std::string buffer_json(std::span<const std::uint8_t> bytes) {
  std::string out = "{\"type\":\"Buffer\",\"data\":[";
  for (std::size_t i = 0; i < bytes.size() && out.size() <= kQuotedUnits; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  if (out.size() <= kQuotedUnits) out += "]}";
  if (out.size() <= kQuotedUnits) return out;
  out.resize(kQuotedUnits);
  out += kCut;
  return out;
}

// The bytes of a Buffer that the built-in JSON.stringify `stringify` would
// render through the built-in toJSON, with nothing of the program's on the
// way; nullopt for any other value.
std::optional<std::span<const std::uint8_t>> plain_buffer(napi_env env, napi_value value,
                                                          napi_value stringify) {
  bool typed = false;
  if (napi_is_typedarray(env, value, &typed) != napi_ok || !typed) return std::nullopt;
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_uint8_array) {
    return std::nullopt;
  }
  ScriptHelpers* helpers = script_helpers(env);
  if (helpers == nullptr) return std::nullopt;
  napi_value args[] = {value, stringify};
  napi_value plain = nullptr;
  bool yes = false;
  plain = call_helper(env, helpers->plain_buffer, std::size(args), args,
                      "Failed to call JSON.stringify");
  if (napi_get_value_bool(env, plain, &yes) != napi_ok || !yes) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length);
}

// JSON.stringify fetched afresh, so a replaced global is honoured; its own
// exception (a throwing toJSON, a cycle, a BigInt) is what the caller gets.
// Where the built-ins would only serialise a Buffer, its text is made here,
// without the whole dump.
std::string json_text(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  check(napi_get_global(env, &global), "Failed to get global object");
  check(napi_get_named_property(env, global, "JSON", &json), "Failed to get JSON");
  check(napi_get_named_property(env, json, "stringify", &stringify),
        "Failed to get JSON.stringify");
  if (auto bytes = plain_buffer(env, value, stringify)) return buffer_json(*bytes);
  check(napi_get_undefined(env, &undefined), "Failed to get undefined");
  napi_status status = napi_call_function(env, undefined, stringify, 1, &value, &result);
  if (status == napi_pending_exception) throw error_from_exception(env);
  check(status, "Failed to call JSON.stringify");
  napi_value string = nullptr;
  check(napi_coerce_to_string(env, result, &string), "Failed to coerce JavaScript value to string");
  return quoted(env, string);
}

std::string function_name(napi_env env, napi_value function) {
  napi_value name = nullptr;
  check(napi_get_named_property(env, function, "name", &name), "Failed to get function name");
  size_t length = 0;
  if (napi_get_value_string_utf8(env, name, nullptr, 0, &length) != napi_ok || length == 0)
    return "anonymous";
  return quoted(env, name);
}

// How a value that is not a string shows up in the conversion message.
std::string render(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_boolean:
    case napi_number: return std::string(type_name(type)) + " " + coerced_text(env, value) + " ";
    case napi_object: return "Object " + json_text(env, value);
    case napi_function: return "function " + function_name(env, value) + "(..) ";
    default: return type_name(type);
  }
}

std::string type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), "Failed to get type of JavaScript value");
  return type_name(type);
}

// A chat message property: present unless it reads as undefined. The
// failure texts are made only on failure: a million messages make twelve
// million reads.
std::optional<napi_value> read_property(napi_env env, napi_value object, const char* field) {
  auto fail = [field](napi_status status, const char* what) {
    return ModuleError(status, std::string(what) + field + "`");
  };
  napi_value key = nullptr;
  if (napi_status status = napi_create_string_utf8(env, field, NAPI_AUTO_LENGTH, &key);
      status != napi_ok) {
    throw fail(status, "Failed to create property key with `");
  }
  napi_value value = nullptr;
  if (napi_status status = napi_get_property(env, object, key, &value); status != napi_ok) {
    throw fail(status, "Failed to get property with field `");
  }
  napi_valuetype type = napi_undefined;
  if (napi_status status = napi_typeof(env, value, &type); status != napi_ok) {
    throw fail(status, "Failed to get type of field `");
  }
  if (type == napi_undefined) return std::nullopt;
  return value;
}

// Runs one step; a failure keeps its status and gains the suffix.
template <typename Step>
auto with_suffix(std::string_view suffix, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (ModuleError& error) {
    throw std::move(error).append(suffix);
  }
}

constexpr std::string_view kOnRole = " on ChatCompletionRequestMessage.role";
constexpr std::string_view kOnContent = " on ChatCompletionRequestMessage.content";
constexpr std::string_view kOnName = " on ChatCompletionRequestMessage.name";
constexpr std::string_view kOnFunctionCall = " on ChatCompletionRequestMessage.functionCall";
constexpr std::string_view kOnCallName = " on FunctionCall.name";
constexpr std::string_view kOnCallArguments = " on FunctionCall.arguments";

// How a chat message's texts are read: copied, or only checked to be
// strings (a failure is the copying read's own), for a call that is known to
// fail once the messages are read.
using TextReader = std::string (*)(napi_env, napi_value);

std::string checked_text(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) == napi_ok && type == napi_string) return {};
  return to_text(env, value);
}

template <TextReader read_text>
std::optional<std::string> optional_text(napi_env env, std::optional<napi_value> value,
                                         std::string_view suffix) {
  if (!value) return std::nullopt;
  return with_suffix(suffix, [&] { return read_text(env, *value); });
}

template <TextReader read_text>
FunctionCall to_function_call(napi_env env, napi_value object) {
  auto name = with_suffix(kOnCallName, [&] { return read_property(env, object, "name"); });
  auto arguments =
      with_suffix(kOnCallArguments, [&] { return read_property(env, object, "arguments"); });
  if (!name) throw ModuleError(Status::InvalidArg, "Missing field `name`");
  FunctionCall call;
  call.name = with_suffix(kOnCallName, [&] { return read_text(env, *name); });
  if (!arguments) throw ModuleError(Status::InvalidArg, "Missing field `arguments`");
  call.arguments = with_suffix(kOnCallArguments, [&] { return read_text(env, *arguments); });
  return call;
}

template <TextReader read_text>
ChatCompletionRequestMessage to_chat_message(napi_env env, napi_value object) {
  auto role = with_suffix(kOnRole, [&] { return read_property(env, object, "role"); });
  auto content = with_suffix(kOnContent, [&] { return read_property(env, object, "content"); });
  auto name = with_suffix(kOnName, [&] { return read_property(env, object, "name"); });
  auto function_call =
      with_suffix(kOnFunctionCall, [&] { return read_property(env, object, "functionCall"); });

  ChatCompletionRequestMessage message;
  if (!role) throw ModuleError(Status::InvalidArg, "Missing field `role`");
  message.role = with_suffix(kOnRole, [&] { return read_text(env, *role); });
  message.content = optional_text<read_text>(env, content, kOnContent);
  message.name = optional_text<read_text>(env, name, kOnName);
  if (function_call) {
    message.function_call = with_suffix(
        kOnFunctionCall, [&] { return to_function_call<read_text>(env, *function_call); });
  }
  return message;
}

}  // namespace

const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

namespace {

// Strings cross as UTF-16 through a buffer of this many units, which stays in
// the cache; a longer one crosses a slice at a time (V8 slices without
// copying): converting a copy that comes back from memory costs twice as much.
constexpr std::size_t kUnitBuffer = std::size_t{1} << 14;
thread_local char16_t unit_buffer[kUnitBuffer + 1];

bool is_high_surrogate(char16_t unit) { return (unit & 0xFC00) == 0xD800; }

class HandleScope {
 public:
  explicit HandleScope(napi_env env) : env_(env) {
    check(napi_open_handle_scope(env, &scope_), "Failed to open handle scope");
  }
  ~HandleScope() { napi_close_handle_scope(env_, scope_); }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

// Passes the UTF-16 of `string`, `units` long, from unit `from` (which
// starts a character) to `take` in pieces that end between characters.
template <typename Take>
void read_pieces(napi_env env, napi_value string, std::size_t from, std::size_t units,
                 Take&& take) {
  ScriptHelpers* helpers = script_helpers(env);
  if (helpers == nullptr) {
    std::unique_ptr<char16_t[]> copy = read_units(env, string, units);
    take(std::u16string_view(copy.get() + from, units - from));
    return;
  }
  while (from < units) {
    const std::size_t to = std::min(units, from + kUnitBuffer);
    HandleScope scope(env);
    napi_value args[3] = {string, nullptr, nullptr};
    check(napi_create_double(env, static_cast<double>(from), &args[1]),
          "Failed to read JavaScript string");
    check(napi_create_double(env, static_cast<double>(to), &args[2]),
          "Failed to read JavaScript string");
    napi_value piece =
        call_helper(env, helpers->slice_text, 3, args, "Failed to read JavaScript string");
    size_t read = 0;
    check(napi_get_value_string_utf16(env, piece, unit_buffer, kUnitBuffer + 1, &read),
          "Failed to read JavaScript string");
    if (read != to - from || read == 0) {
      throw ModuleError(Status::GenericFailure, "Failed to read JavaScript string");
    }
    // A pair cut by the end of the slice is read whole with the next one.
    if (to < units && is_high_surrogate(unit_buffer[read - 1])) --read;
    take(std::u16string_view(unit_buffer, read));
    from += read;
  }
}

}  // namespace

std::string to_text(napi_env env, napi_value value) {
  // One call into a reused buffer reads any string of up to 16,384 UTF-16
  // units (3 UTF-8 bytes each at most): when 4 bytes of room are left over,
  // no character was left out.
  constexpr std::size_t kBuffer = 3 * kUnitBuffer + 1;
  thread_local char buffer[kBuffer];
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, buffer, kBuffer, &length);
  if (status == napi_ok && length + 4 < kBuffer) return std::string(buffer, length);
  std::size_t kept = length;
  if (status == napi_ok) status = napi_get_value_string_utf16(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    throw ModuleError(status,
                      "Failed to convert JavaScript value `" + render(env, value) + "` into text");
  }
  // A longer one. V8 writes a two-byte string out as UTF-8 a character at a
  // time, but its UTF-16 comes out as a copy, made UTF-8 here several times
  // faster. What the first call wrote is kept but for its last character: a
  // pair cut by the end of the room comes out as U+FFFD for its first half.
  while (kept > 0 && (static_cast<unsigned char>(buffer[kept - 1]) & 0xC0) == 0x80) --kept;
  if (kept > 0) --kept;
  std::size_t done = utf16_length(std::string_view(buffer, kept));  // units
  // Room for the rest at the rate of the kept part, so that text like it
  // needs no more; other text makes room below as it comes.
  const std::size_t unread = length - done;
  std::string text;
  text.reserve(kept + unread * kept / std::max<std::size_t>(done, 1) + unread / 16 + kBuffer);
  text.append(buffer, kept);
  read_pieces(env, value, done, length, [&](std::u16string_view units) {
    // Text of more than a byte a unit gets room for the rest at its rate so
    // far: grown by doubling, a long one was copied over and over, and the
    // room it left behind counted against the encoding call it was made for.
    if (text.size() > done && text.capacity() - text.size() < 3 * units.size()) {
      const std::size_t rest = length - done;
      text.reserve(text.size() + rest * text.size() / done + rest / 16 + kBuffer);
    }
    for (std::size_t at = 0; at < units.size();) {
      std::size_t part = std::min(kUnitBuffer, units.size() - at);
      if (at + part < units.size() && is_high_surrogate(units[at + part - 1])) --part;
      text.append(buffer, utf16_to_utf8(units.substr(at, part), buffer));
      at += part;
    }
    done += units.size();
  });
  return text;
}

std::size_t read_utf8(napi_env env, napi_value string, std::size_t units, char* out) {
  char* at = out;
  read_pieces(env, string, 0, units,
              [&](std::u16string_view piece) { at += utf16_to_utf8(piece, at); });
  return static_cast<std::size_t>(at - out);
}

std::uint32_t to_u32(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  napi_status status = napi_get_value_uint32(env, value, &number);
  if (status != napi_ok) {
    throw ModuleError(status, "Failed to convert JavaScript value of type `" + type_of(env, value) +
                                  "` into an unsigned 32-bit integer");
  }
  return number;
}

Tokenizer to_tokenizer(napi_env env, napi_value value) {
  std::int32_t number = 0;
  napi_status status = napi_get_value_int32(env, value, &number);
  if (status != napi_ok) {
    napi_valuetype type = napi_undefined;
    napi_status typed = napi_typeof(env, value, &type);
    ModuleError inner =
        typed == napi_ok
            ? ModuleError(status, std::string("Failed to convert JavaScript value of type `") +
                                      type_name(type) + "` into a signed 32-bit integer")
            : ModuleError(typed, "");
    napi_status outer = typed == napi_ok ? status : typed;
    throw ModuleError(outer, "Failed to convert napi value into enum `Tokenizer`. " + inner.text());
  }
  if (static_cast<std::uint32_t>(number) > static_cast<std::uint32_t>(Tokenizer::Gpt2)) {
    throw ModuleError(Status::InvalidArg, "value `" + std::to_string(number) +
                                              "` does not match any variant of enum `Tokenizer`");
  }
  return static_cast<Tokenizer>(number);
}

bool to_bool(napi_env env, napi_value value) {
  bool flag = false;
  check(napi_get_value_bool(env, value, &flag),
        "Failed to convert JavaScript value into a boolean");
  return flag;
}

std::vector<ChatCompletionRequestMessage> to_chat_messages(napi_env env, napi_value value) {
  return to_list<ChatCompletionRequestMessage>(env, value, to_chat_message<to_text>);
}

void check_chat_messages(napi_env env, napi_value value) {
  // to_list's reads and failures, with nothing kept.
  bool is_array = false;
  check(napi_is_array(env, value, &is_array), "Failed to check given napi value is array");
  if (!is_array) throw ModuleError(Status::InvalidArg, "Given napi value is not an array");
  std::uint32_t length = 0;
  check(napi_get_array_length(env, value, &length), "Failed to get Array length");
  for (std::uint32_t index = 0; index < length; ++index) {
    napi_handle_scope scope = nullptr;
    check(napi_open_handle_scope(env, &scope), "Failed to open handle scope");
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, index, &element); status != napi_ok) {
      napi_close_handle_scope(env, scope);
      throw ModuleError(status, "Failed to get element with index `" + std::to_string(index) + "`");
    }
    try {
      to_chat_message<checked_text>(env, element);
    } catch (...) {
      napi_close_handle_scope(env, scope);
      throw;
    }
    napi_close_handle_scope(env, scope);
  }
}

namespace {

constexpr const char* kTextFailed = "Failed to convert text into a JavaScript string";

// V8 measures UTF-8 input against its string limit in bytes, so a text of
// more bytes than that, which may still be short enough in UTF-16 (CJK text
// is a third shorter), is handed over as UTF-16. `owned`, when given, holds
// `text` and is freed before the string is made.
napi_value from_long_text(napi_env env, std::string_view text, std::string* owned) {
  const std::size_t units = utf16_length(text);
  if (units > kMaxStringLength) {
    throw ModuleError(Status::InvalidArg,
                      std::string(kTextFailed) + ": it is " + std::to_string(units) +
                          " UTF-16 code units long, and the longest JavaScript string holds " +
                          std::to_string(kMaxStringLength));
  }
  std::u16string wide = to_utf16(text);
  if (owned != nullptr) std::string().swap(*owned);
  napi_value value = nullptr;
  check(napi_create_string_utf16(env, wide.data(), wide.size(), &value), kTextFailed);
  return value;
}

}  // namespace

napi_status create_string(napi_env env, std::string_view text, napi_value* value) {
  // V8 takes UTF-8 in through a general decoder, two passes of a few cycles
  // a byte. ASCII is already Latin-1, copied as it is; other valid text is
  // made UTF-16 here, at a fraction of that. Bad UTF-8 keeps V8's own
  // replacements, and V8 measures text beyond its longest string itself.
  if (text.size() > kMaxStringLength)
    return napi_create_string_utf8(env, text.data(), text.size(), value);
  const std::size_t ascii = ascii_prefix(text);
  if (ascii == text.size()) return napi_create_string_latin1(env, text.data(), text.size(), value);
  constexpr std::size_t kLocalUnits = 512;
  char16_t local[kLocalUnits];
  std::unique_ptr<char16_t[]> heap;
  char16_t* units = local;
  if (text.size() > kLocalUnits) {
    heap.reset(new char16_t[text.size()]);
    units = heap.get();
  }
  for (std::size_t i = 0; i < ascii; ++i) units[i] = static_cast<unsigned char>(text[i]);
  const std::optional<std::size_t> rest = utf8_to_utf16(text.substr(ascii), units + ascii);
  if (!rest) return napi_create_string_utf8(env, text.data(), text.size(), value);
  return napi_create_string_utf16(env, units, ascii + *rest, value);
}

napi_value from_text(napi_env env, std::string_view text) {
  ensure_heap_room(env, string_cost(text.size()));
  if (text.size() > kMaxStringLength) return from_long_text(env, text, nullptr);
  napi_value value = nullptr;
  check(create_string(env, text, &value), kTextFailed);
  return value;
}

napi_value from_units(napi_env env, DecodedUnits& text) {
  if (text.utf8_size() > kMaxStringLength) return nullptr;
  ensure_heap_room(env, string_cost(text.utf8_size()));
  napi_value value = nullptr;
  check(external_string(env, text, &value), kTextFailed);
  if (value != nullptr) return value;
  check(text.narrow() ? napi_create_string_latin1(env, text.bytes(), text.size(), &value)
                      : napi_create_string_utf16(env, text.units(), text.size(), &value),
        kTextFailed);
  return value;
}

napi_value from_text(napi_env env, std::string&& text) {
  if (text.size() <= kMaxStringLength) return from_text(env, std::string_view(text));
  ensure_heap_room(env, string_cost(text.size()));
  return from_long_text(env, text, &text);
}

napi_value from_constant(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  check(napi_create_string_utf8(env, text.data(), text.size(), &value),
        "Failed to convert constant text into a JavaScript string");
  return value;
}

napi_value from_u32(napi_env env, std::uint32_t number) {
  napi_value value = nullptr;
  check(napi_create_uint32(env, number, &value),
        "Failed to convert unsigned 32-bit integer into a JavaScript value");
  return value;
}

napi_value from_i32(napi_env env, std::int32_t number) {
  napi_value value = nullptr;
  check(napi_create_int32(env, number, &value),
        "Failed to convert signed 32-bit integer into a JavaScript value");
  return value;
}

napi_value null_value(napi_env env) {
  napi_value value = nullptr;
  check(napi_get_null(env, &value),
        "Failed to convert absent optional value into a JavaScript value");
  return value;
}

napi_value new_array(napi_env env, std::size_t length) {
  napi_value array = nullptr;
  check(napi_create_array_with_length(env, length, &array), "Failed to create napi Array");
  return array;
}

void set_element(napi_env env, napi_value array, std::uint32_t index, napi_value value) {
  if (napi_status status = napi_set_element(env, array, index, value); status != napi_ok) {
    throw ModuleError(status, "Failed to set element with index `" + std::to_string(index) + "`");
  }
}

namespace {

// Below these sizes a call into a script helper costs more than it saves.
constexpr std::size_t kHelperRanks = 24;
constexpr std::size_t kHelperTexts = 32;
// From here on a table by rank that finds repeated tokens pays for itself.
constexpr std::size_t kRepeatedTokens = 4096;

napi_value index_value(napi_env env, std::size_t index) {
  napi_value value = nullptr;
  check(napi_create_double(env, static_cast<double>(index), &value), "Failed to create napi Array");
  return value;
}

// Sets out[at + i] to the `count` ranks in the scratch array. The scratch is
// an Int32Array, so a rank of 2^31 or more (`high`; no encoding has one)
// would read negative there: such a run is set rank by rank.
void fill_chunk(napi_env env, ScriptHelpers& helpers, napi_value array, const Scratch& scratch,
                std::size_t at, std::size_t count, Rank high) {
  if (high >> 31 != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      set_element(env, array, static_cast<std::uint32_t>(at + i), from_u32(env, scratch.data()[i]));
    }
    return;
  }
  napi_value args[] = {array, scratch.array(), index_value(env, at), index_value(env, count)};
  call_helper(env, helpers.fill_ranks, std::size(args), args, "Failed to set element with index");
}

void fill_ranks(napi_env env, ScriptHelpers& helpers, napi_value array,
                std::span<const Rank> ranks) {
  Scratch scratch(env, helpers);
  for (std::size_t at = 0; at < ranks.size(); at += kScratchElements) {
    std::size_t count = std::min(kScratchElements, ranks.size() - at);
    Rank high = 0;
    for (std::size_t i = 0; i < count; ++i) high |= scratch.data()[i] = ranks[at + i];
    fill_chunk(env, helpers, array, scratch, at, count, high);
  }
}

void fill_ranks(napi_env env, ScriptHelpers& helpers, napi_value array, const PackedRanks& ranks) {
  Scratch scratch(env, helpers);
  for (std::size_t at = 0; at < ranks.size(); at += kScratchElements) {
    std::size_t count = std::min(kScratchElements, ranks.size() - at);
    ranks.unpack(at, count, scratch.data());
    Rank high = 0;
    for (std::size_t i = 0; i < count; ++i) high |= scratch.data()[i];
    fill_chunk(env, helpers, array, scratch, at, count, high);
  }
}

// UTF-16 units of valid UTF-8: one per sequence, two for a four-byte one.
std::uint32_t utf16_length(std::string_view text) {
  std::uint32_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    units += static_cast<std::uint32_t>((byte & 0xC0) != 0x80) +
             static_cast<std::uint32_t>(byte >= 0xF0);
  }
  return units;
}

// The strings as slices of one string made of all of them. Exact because each
// is valid UTF-8 (token texts are made so), so the whole decodes to the
// concatenation of their decodings. False, with nothing pending, where the
// whole cannot be made (longer than a JavaScript string may be).
bool fill_slices(napi_env env, ScriptHelpers& helpers, napi_value array,
                 std::span<const std::string> texts) {
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  napi_value whole = nullptr;
  {
    std::string joined;
    joined.reserve(bytes);
    for (const std::string& text : texts) joined += text;
    if (create_string(env, joined, &whole) != napi_ok) {
      bool pending = false;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        throw ModuleError(Status::PendingException,
                          "Failed to convert text into a JavaScript string");
      }
      return false;
    }
  }
  Scratch scratch(env, helpers);
  std::uint32_t end = 0;
  for (std::size_t at = 0; at < texts.size(); at += kScratchElements) {
    std::size_t count = std::min(kScratchElements, texts.size() - at);
    napi_value from = index_value(env, end);
    for (std::size_t i = 0; i < count; ++i) scratch.data()[i] = end += utf16_length(texts[at + i]);
    napi_value args[] = {
        array, whole, scratch.array(), index_value(env, at), index_value(env, count), from};
    call_helper(env, helpers.fill_slices, std::size(args), args,
                "Failed to set element with index");
  }
  return true;
}

// Many tokens repeat: each distinct one is made into a string once, kept in a
// store, and the result is filled from there.
napi_value from_repeated_tokens(napi_env env, ScriptHelpers& helpers, const CoreBPE& bpe,
                                std::span<const Rank> ranks) {
  std::vector<std::uint32_t> id_of(std::size_t{*std::max_element(ranks.begin(), ranks.end())} + 1,
                                   0);
  std::string joined;
  std::vector<std::uint32_t> ends;
  std::uint32_t end = 0;
  for (Rank rank : ranks) {
    if (id_of[rank] != 0) continue;
    std::string text = token_text(bpe, rank);
    joined += text;
    ends.push_back(end += utf16_length(text));
    id_of[rank] = static_cast<std::uint32_t>(ends.size());
  }
  // The whole string, a string per distinct token and the array.
  ensure_heap_room(env, kArrayBytes + kSlotBytes * ranks.size() + string_cost(joined.size()) +
                            ends.size() * string_cost(0) + joined.size());
  napi_value whole = nullptr;
  check(create_string(env, joined, &whole), "Failed to convert text into a JavaScript string");
  std::string().swap(joined);

  Scratch scratch(env, helpers);
  napi_value store = call_helper(env, helpers.new_store, 0, nullptr, "Failed to create napi Array");
  for (std::size_t at = 0; at < ends.size(); at += kScratchElements) {
    std::size_t count = std::min(kScratchElements, ends.size() - at);
    std::memcpy(scratch.data(), ends.data() + at, count * sizeof(std::uint32_t));
    napi_value args[] = {store,
                         whole,
                         scratch.array(),
                         index_value(env, at),
                         index_value(env, count),
                         index_value(env, at == 0 ? 0 : ends[at - 1])};
    call_helper(env, helpers.fill_slices, std::size(args), args, "Failed to create napi Array");
  }
  napi_value array = new_array(env, ranks.size());
  for (std::size_t at = 0; at < ranks.size(); at += kScratchElements) {
    std::size_t count = std::min(kScratchElements, ranks.size() - at);
    for (std::size_t i = 0; i < count; ++i) scratch.data()[i] = id_of[ranks[at + i]] - 1;
    napi_value args[] = {array, store, scratch.array(), index_value(env, at),
                         index_value(env, count)};
    call_helper(env, helpers.fill_from_store, std::size(args), args,
                "Failed to set element with index");
  }
  return array;
}

}  // namespace

// A token's text; an unknown rank fails as the engine's split does.
std::string token_text(const CoreBPE& bpe, Rank rank) { return take(bpe.token_string(rank)); }

napi_value from_token_texts(napi_env env, const CoreBPE& bpe, std::span<const Rank> ranks) {
  ScriptHelpers* helpers = ranks.size() >= kRepeatedTokens ? script_helpers(env) : nullptr;
  if (helpers != nullptr) return from_repeated_tokens(env, *helpers, bpe, ranks);
  std::vector<std::string> texts;
  texts.reserve(ranks.size());
  for (Rank rank : ranks) texts.push_back(token_text(bpe, rank));
  return from_texts(env, texts);
}

napi_value from_ranks(napi_env env, std::span<const Rank> ranks) {
  ensure_heap_room(env, kArrayBytes + kSlotBytes * ranks.size());
  napi_value array = new_array(env, ranks.size());
  if (ScriptHelpers* helpers = ranks.size() >= kHelperRanks ? script_helpers(env) : nullptr) {
    fill_ranks(env, *helpers, array, ranks);
    return array;
  }
  for (std::size_t index = 0; index < ranks.size(); ++index) {
    set_element(env, array, static_cast<std::uint32_t>(index), from_u32(env, ranks[index]));
  }
  return array;
}

napi_value from_ranks(napi_env env, std::vector<Rank>&& ranks, std::size_t text_bytes) {
  // The array's slots, 8 bytes each, are taken and written at its making, and
  // with the 4-byte list beside them a result peaks at 12 bytes a token: 6
  // times the text where tokens are 2 bytes long. Packed (1.5 to 3 bytes a rank)
  // the list costs less at that moment, and packing costs a pass over it, so
  // only where the result would weigh more than 5.5 times the text; prose and
  // code stay below that.
  constexpr std::size_t kPackedRanks = std::size_t{1} << 16;
  const bool heavy = 2 * (kSlotBytes + sizeof(Rank)) * ranks.size() > 11 * text_bytes;
  if (ranks.size() < kPackedRanks || !heavy) return from_ranks(env, std::span<const Rank>(ranks));
  ScriptHelpers* helpers = script_helpers(env);
  if (helpers == nullptr) return from_ranks(env, std::span<const Rank>(ranks));
  ensure_heap_room(env, kArrayBytes + kSlotBytes * ranks.size());
  const PackedRanks packed(ranks);
  napi_value array = new_array(env, packed.size());
  fill_ranks(env, *helpers, array, packed);
  return array;
}

napi_value from_texts(napi_env env, std::span<const std::string> texts) {
  if (texts.size() >= kHeapCheckedBytes / (kSlotBytes + string_cost(0))) {
    std::size_t bytes = kArrayBytes;
    for (const std::string& text : texts) bytes += kSlotBytes + string_cost(text.size());
    ensure_heap_room(env, bytes);
  }
  napi_value array = new_array(env, texts.size());
  if (ScriptHelpers* helpers = texts.size() >= kHelperTexts ? script_helpers(env) : nullptr) {
    if (fill_slices(env, *helpers, array, texts)) return array;
  }
  for (std::size_t index = 0; index < texts.size(); ++index) {
    set_element(env, array, static_cast<std::uint32_t>(index), from_text(env, texts[index]));
  }
  return array;
}

std::span<const Rank> to_ranks(napi_env env, napi_value value, RankList& ranks) {
  bool is_array = false;
  check(napi_is_array(env, value, &is_array), "Failed to check given napi value is array");
  if (!is_array) throw ModuleError(Status::InvalidArg, "Given napi value is not an array");
  std::uint32_t length = 0;
  check(napi_get_array_length(env, value, &length), "Failed to get Array length");
  const auto read_element = [&](std::uint32_t index) {
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, index, &element); status != napi_ok) {
      throw ModuleError(status, "Failed to get element with index `" + std::to_string(index) + "`");
    }
    return to_u32(env, element);
  };
  // A few ranks: one call each, into the list's own room (no allocation).
  static_assert(RankList::kLocal >= kHelperRanks);
  if (length < kHelperRanks) {
    for (std::uint32_t index = 0; index < length; ++index) ranks.local[index] = read_element(index);
    return {ranks.local.data(), length};
  }
  // Room grows as elements arrive, from at most 1 M (4 MB) reserved at once: a
  // sparse array may declare 2^32-1 and fail at its first hole.
  std::vector<Rank>& list = ranks.list;
  list.reserve(std::min<std::uint32_t>(length, std::uint32_t{1} << 20));
  ScriptHelpers* helpers = script_helpers(env);
  if (helpers == nullptr) {
    for (std::uint32_t index = 0; index < length; ++index) list.push_back(read_element(index));
    return list;
  }
  Scratch scratch(env, *helpers);
  for (std::size_t at = 0; at < length; at += kScratchElements) {
    std::size_t count = std::min<std::size_t>(kScratchElements, length - at);
    napi_value args[] = {value, scratch.array(), index_value(env, at), index_value(env, count)};
    // A getter that throws leaves its exception pending, as a failed
    // napi_get_element of that index would.
    napi_value read =
        call_helper(env, helpers->read_ranks, std::size(args), args, "Failed to get element");
    napi_valuetype type = napi_undefined;
    check(napi_typeof(env, read, &type), "Failed to get element");
    if (type != napi_number) {
      napi_value element = nullptr;
      check(napi_get_element(env, read, 1, &element), "Failed to get element");
      to_u32(env, element);  // throws: the element is no number
      throw ModuleError(Status::NumberExpected, "Failed to get element");
    }
    list.insert(list.end(), scratch.data(), scratch.data() + count);
  }
  return list;
}

napi_value tokenizer_enum(napi_env env) {
  static constexpr std::pair<const char*, Tokenizer> kMembers[] = {
      {"O200kBase", Tokenizer::O200kBase}, {"Cl100kBase", Tokenizer::Cl100kBase},
      {"P50kBase", Tokenizer::P50kBase},   {"R50kBase", Tokenizer::R50kBase},
      {"P50kEdit", Tokenizer::P50kEdit},   {"Gpt2", Tokenizer::Gpt2},
  };
  napi_value object = nullptr;
  check(napi_create_object(env, &object), "Failed to create napi object");
  for (const auto& [name, member] : kMembers) {
    napi_value number = from_i32(env, static_cast<std::int32_t>(member));
    check(napi_set_named_property(env, object, name, number), "Failed to defined enum `Tokenizer`");
  }
  return object;
}

}  // namespace brasswick::js
