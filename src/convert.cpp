#include "src/convert.h"

#include <optional>
#include <utility>

#include "core/utf8.h"
#include "src/heap.h"

namespace brasswick::js {
namespace {

// Reads a string known to be one: the two-call protocol, one buffer, no copy.
std::string read_string(napi_env env, napi_value value, size_t length) {
  std::string text;
  text.resize(length);
  size_t written = 0;
  check(napi_get_value_string_utf8(env, value, text.data(), length + 1, &written), "Failed to read JavaScript string");
  text.resize(written);
  return text;
}

std::string coerced_text(napi_env env, napi_value value) {
  napi_value string = nullptr;
  check(napi_coerce_to_string(env, value, &string), "Failed to coerce JavaScript value to string");
  size_t length = 0;
  check(napi_get_value_string_utf8(env, string, nullptr, 0, &length), "Failed to read JavaScript string");
  return read_string(env, string, length);
}

// JSON.stringify fetched afresh, so a replaced global is honoured; its own
// exception (a throwing toJSON, a cycle, a BigInt) is what the caller gets.
std::string json_text(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  check(napi_get_global(env, &global), "Failed to get global object");
  check(napi_get_named_property(env, global, "JSON", &json), "Failed to get JSON");
  check(napi_get_named_property(env, json, "stringify", &stringify), "Failed to get JSON.stringify");
  check(napi_get_undefined(env, &undefined), "Failed to get undefined");
  napi_status status = napi_call_function(env, undefined, stringify, 1, &value, &result);
  if (status == napi_pending_exception) throw error_from_exception(env);
  check(status, "Failed to call JSON.stringify");
  return coerced_text(env, result);
}

std::string function_name(napi_env env, napi_value function) {
  napi_value name = nullptr;
  check(napi_get_named_property(env, function, "name", &name), "Failed to get function name");
  size_t length = 0;
  if (napi_get_value_string_utf8(env, name, nullptr, 0, &length) != napi_ok || length == 0) return "anonymous";
  return read_string(env, name, length);
}

// How a value that is not a string shows up in the conversion message.
std::string render(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_boolean:
    case napi_number:
      return std::string(type_name(type)) + " " + coerced_text(env, value) + " ";
    case napi_object:
      return "Object " + json_text(env, value);
    case napi_function:
      return "function " + function_name(env, value) + "(..) ";
    default:
      return type_name(type);
  }
}

std::string type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), "Failed to get type of JavaScript value");
  return type_name(type);
}

// A chat message property: present unless it reads as undefined.
std::optional<napi_value> read_property(napi_env env, napi_value object, const char* field) {
  napi_value key = nullptr;
  check(napi_create_string_utf8(env, field, NAPI_AUTO_LENGTH, &key),
        std::string("Failed to create property key with `") + field + "`");
  napi_value value = nullptr;
  check(napi_get_property(env, object, key, &value), std::string("Failed to get property with field `") + field + "`");
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), std::string("Failed to get type of field `") + field + "`");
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

std::optional<std::string> optional_text(napi_env env, std::optional<napi_value> value, std::string_view suffix) {
  if (!value) return std::nullopt;
  return with_suffix(suffix, [&] { return to_text(env, *value); });
}

FunctionCall to_function_call(napi_env env, napi_value object) {
  auto name = with_suffix(kOnCallName, [&] { return read_property(env, object, "name"); });
  auto arguments = with_suffix(kOnCallArguments, [&] { return read_property(env, object, "arguments"); });
  if (!name) throw ModuleError(Status::InvalidArg, "Missing field `name`");
  FunctionCall call;
  call.name = with_suffix(kOnCallName, [&] { return to_text(env, *name); });
  if (!arguments) throw ModuleError(Status::InvalidArg, "Missing field `arguments`");
  call.arguments = with_suffix(kOnCallArguments, [&] { return to_text(env, *arguments); });
  return call;
}

ChatCompletionRequestMessage to_chat_message(napi_env env, napi_value object) {
  auto role = with_suffix(kOnRole, [&] { return read_property(env, object, "role"); });
  auto content = with_suffix(kOnContent, [&] { return read_property(env, object, "content"); });
  auto name = with_suffix(kOnName, [&] { return read_property(env, object, "name"); });
  auto function_call = with_suffix(kOnFunctionCall, [&] { return read_property(env, object, "functionCall"); });

  ChatCompletionRequestMessage message;
  if (!role) throw ModuleError(Status::InvalidArg, "Missing field `role`");
  message.role = with_suffix(kOnRole, [&] { return to_text(env, *role); });
  message.content = optional_text(env, content, kOnContent);
  message.name = optional_text(env, name, kOnName);
  if (function_call) {
    message.function_call = with_suffix(kOnFunctionCall, [&] { return to_function_call(env, *function_call); });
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

std::string to_text(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    throw ModuleError(status, "Failed to convert JavaScript value `" + render(env, value) + "` into text");
  }
  return read_string(env, value, length);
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
    ModuleError inner = typed == napi_ok
                            ? ModuleError(status, std::string("Failed to convert JavaScript value of type `") +
                                                      type_name(type) + "` into a signed 32-bit integer")
                            : ModuleError(typed, "");
    napi_status outer = typed == napi_ok ? status : typed;
    throw ModuleError(outer, "Failed to convert napi value into enum `Tokenizer`. " + inner.text());
  }
  if (static_cast<std::uint32_t>(number) > static_cast<std::uint32_t>(Tokenizer::Gpt2)) {
    throw ModuleError(Status::InvalidArg,
                      "value `" + std::to_string(number) + "` does not match any variant of enum `Tokenizer`");
  }
  return static_cast<Tokenizer>(number);
}

bool to_bool(napi_env env, napi_value value) {
  bool flag = false;
  check(napi_get_value_bool(env, value, &flag), "Failed to convert JavaScript value into a boolean");
  return flag;
}

std::vector<ChatCompletionRequestMessage> to_chat_messages(napi_env env, napi_value value) {
  return to_list<ChatCompletionRequestMessage>(env, value, to_chat_message);
}

namespace {

// V8's longest string on 64-bit hosts, in UTF-16 code units.
constexpr std::size_t kMaxStringLength = (std::size_t{1} << 29) - 24;
constexpr const char* kTextFailed = "Failed to convert text into a JavaScript string";

// V8 measures UTF-8 input against its string limit in bytes, so a text of
// more bytes than that, which may still be short enough in UTF-16 (CJK text
// is a third shorter), is handed over as UTF-16. `owned`, when given, holds
// `text` and is freed before the string is made.
napi_value from_long_text(napi_env env, std::string_view text, std::string* owned) {
  const std::size_t units = utf16_length(text);
  if (units > kMaxStringLength) {
    throw ModuleError(Status::InvalidArg, std::string(kTextFailed) + ": it is " + std::to_string(units) +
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

napi_value from_text(napi_env env, std::string_view text) {
  ensure_heap_room(env, string_cost(text.size()));
  if (text.size() > kMaxStringLength) return from_long_text(env, text, nullptr);
  napi_value value = nullptr;
  check(napi_create_string_utf8(env, text.data(), text.size(), &value), kTextFailed);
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
  check(napi_create_uint32(env, number, &value), "Failed to convert unsigned 32-bit integer into a JavaScript value");
  return value;
}

napi_value from_i32(napi_env env, std::int32_t number) {
  napi_value value = nullptr;
  check(napi_create_int32(env, number, &value), "Failed to convert signed 32-bit integer into a JavaScript value");
  return value;
}

napi_value null_value(napi_env env) {
  napi_value value = nullptr;
  check(napi_get_null(env, &value), "Failed to convert absent optional value into a JavaScript value");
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

napi_value from_ranks(napi_env env, std::span<const Rank> ranks) {
  ensure_heap_room(env, kArrayBytes + kSlotBytes * ranks.size());
  napi_value array = new_array(env, ranks.size());
  for (std::size_t index = 0; index < ranks.size(); ++index) {
    set_element(env, array, static_cast<std::uint32_t>(index), from_u32(env, ranks[index]));
  }
  return array;
}

napi_value from_texts(napi_env env, std::span<const std::string> texts) {
  if (texts.size() >= kHeapCheckedBytes / (kSlotBytes + string_cost(0))) {
    std::size_t bytes = kArrayBytes;
    for (const std::string& text : texts) bytes += kSlotBytes + string_cost(text.size());
    ensure_heap_room(env, bytes);
  }
  napi_value array = new_array(env, texts.size());
  for (std::size_t index = 0; index < texts.size(); ++index) {
    set_element(env, array, static_cast<std::uint32_t>(index), from_text(env, texts[index]));
  }
  return array;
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
