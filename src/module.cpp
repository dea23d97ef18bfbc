// Module entry and export table.
//
// What is exported, and in which order, is fixed at load time: a static
// initialiser below fills two process-wide lists, and every entry call (one
// per environment: the main thread and each worker) walks them.
#include <node_api.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "encodings/catalogue.h"
#include "src/app/face.h"
#include "src/classes/core_bpe.h"
#include "src/convert.h"
#include "src/error.h"
#include "src/functions.h"
#include "src/heap.h"
#include "src/instance.h"

namespace brasswick::js {
namespace {

// Makes one export's value for an environment; throws a ModuleError.
using ValueFactory = std::function<napi_value(napi_env)>;

struct ExportEntry {
  const char* name;
  ValueFactory make;
};

struct ClassEntry {
  const char* name;
  ClassId id;
  std::vector<MethodDescriptor> methods;
};

struct Registrations {
  std::shared_mutex exports_lock;
  std::vector<ExportEntry> exports;
  std::shared_mutex classes_lock;
  std::vector<ClassEntry> classes;
};

// A function-local static, so the lists exist before any initialiser uses them.
Registrations& registrations() {
  static Registrations lists;
  return lists;
}

void append_export(const char* name, ValueFactory make) {
  Registrations& lists = registrations();
  std::unique_lock lock(lists.exports_lock);
  lists.exports.push_back({name, std::move(make)});
}

void register_class(const char* name, ClassId id, std::vector<MethodDescriptor> methods) {
  Registrations& lists = registrations();
  std::unique_lock lock(lists.classes_lock);
  lists.classes.push_back({name, id, std::move(methods)});
}

void append_function(const char* name, const char* native_name, napi_callback callback) {
  append_export(name, [name, native_name, callback](napi_env env) {
    napi_value function = nullptr;
    check(napi_create_function(env, name, std::strlen(name), callback, nullptr, &function),
          std::string("Failed to register function `") + native_name + "`");
    return function;
  });
}

void append_constant(const char* name, std::string_view text) {
  append_export(name, [text](napi_env env) { return from_constant(env, text); });
}

[[maybe_unused]] const bool kRegistered = [] {
  append_function("getContextSize", "get_context_size", functions::get_context_size);
  append_function("getTokenizer", "get_tokenizer", functions::get_tokenizer);
  append_function("numTokensFromMessages", "num_tokens_from_messages",
                  functions::num_tokens_from_messages);
  append_function("cl100KBase", "cl100k_base", functions::cl100k_base);
  append_function("o200KBase", "o200k_base", functions::o200k_base);
  append_function("p50KBase", "p50k_base", functions::p50k_base);
  append_function("p50KEdit", "p50k_edit", functions::p50k_edit);
  append_function("r50KBase", "r50k_base", functions::r50k_base);
  append_function("getBpeFromModel", "get_bpe_from_model", functions::get_bpe_from_model);
  append_function("getBpeFromTokenizer", "get_bpe_from_tokenizer",
                  functions::get_bpe_from_tokenizer);
  append_function("getChatCompletionMaxTokens", "get_chat_completion_max_tokens",
                  functions::get_chat_completion_max_tokens);
  append_function("getCompletionMaxTokens", "get_completion_max_tokens",
                  functions::get_completion_max_tokens);
  append_export("Tokenizer", tokenizer_enum);
  append_constant("END_OF_PROMPT", END_OF_PROMPT);
  append_constant("END_OF_TEXT", END_OF_TEXT);
  append_constant("FIM_MIDDLE", FIM_MIDDLE);
  append_constant("FIM_PREFIX", FIM_PREFIX);
  append_constant("FIM_SUFFIX", FIM_SUFFIX);
  register_class("CoreBPE", ClassId::CoreBPE, core_bpe_methods());
  register_class("TokenIterator", ClassId::TokenIterator, {});
  return true;
}();

// Later entry calls (workers) wait until the first registration is done.
std::atomic<unsigned> entry_calls{0};
std::mutex first_lock;
std::condition_variable first_done_signal;
bool first_done = false;

// Runs one registration step; a failure is thrown to JavaScript (the first
// one stays pending) and registration goes on.
template <typename Step>
void attempt(napi_env env, Step&& step) {
  guard(env, [&]() -> napi_value {
    step();
    return nullptr;
  });
}

void register_exports(napi_env env, napi_value exports) {
  Registrations& lists = registrations();
  std::shared_lock lock(lists.exports_lock);
  for (const ExportEntry& entry : lists.exports) {
    attempt(env, [&] {
      napi_value value = entry.make(env);
      check(napi_set_named_property(env, exports, entry.name, value),
            std::string("Failed to register export `") + entry.name + "`");
    });
  }
}

const ClassEntry* class_entry(ClassId id) {
  for (const ClassEntry& entry : registrations().classes) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The constructor is a plain function, not a napi_define_class one: V8 keeps
// every function made from a class template for the life of its context, so
// each reload of the module (a test runner's fresh registry, hot reload)
// would keep its classes, their prototypes and their methods for good. A plain
// function has the same own properties, prototype and behaviour under `new`.
// The methods go on the prototype as plain named functions too: a method with
// a receiver signature would make V8 refuse a foreign receiver with its own
// "Illegal invocation" before the module could answer with its unwrap error.
napi_value make_class(napi_env env, const ClassEntry& entry) {
  std::string failure = std::string("Failed to register class `") + entry.name + "`";
  napi_value constructor = nullptr;
  check(napi_create_function(env, entry.name, std::strlen(entry.name), constructor_callback,
                             nullptr, &constructor),
        failure);
  std::vector<napi_property_descriptor> properties;
  properties.reserve(entry.methods.size());
  for (const MethodDescriptor& method : entry.methods) {
    napi_value function = nullptr;
    check(napi_create_function(env, method.name, std::strlen(method.name), method.method, nullptr,
                               &function),
          failure);
    properties.push_back({method.name, nullptr, nullptr, nullptr, nullptr, function,
                          static_cast<napi_property_attributes>(method.attributes), nullptr});
  }
  if (!properties.empty()) {
    napi_value prototype = nullptr;
    check(napi_get_named_property(env, constructor, "prototype", &prototype), failure);
    check(napi_define_properties(env, prototype, properties.size(), properties.data()), failure);
  }
  store_constructor(env, entry.id, constructor);
  return constructor;
}

void register_classes(napi_env env, napi_value exports) {
  Registrations& lists = registrations();
  std::shared_lock lock(lists.classes_lock);
  for (const ClassEntry& entry : lists.classes) {
    attempt(env, [&] {
      napi_value constructor = make_class(env, entry);
      check(napi_set_named_property(env, exports, entry.name, constructor),
            std::string("Failed to register class `") + entry.name + "`");
    });
  }
}

}  // namespace

napi_value remake_class(napi_env env, ClassId id) {
  Registrations& lists = registrations();
  std::shared_lock lock(lists.classes_lock);
  const ClassEntry* entry = class_entry(id);
  if (entry == nullptr) return nullptr;
  return make_class(env, *entry);
}

}  // namespace brasswick::js

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace brasswick::js;
  // A load that asks for the application face gets that instead.
  if (app::is_face_request(env)) {
    // The face reads long strings through the same cached slices.
    attempt(env, [&] { install_environment(env, exports); });
    return app::register_face(env, exports);
  }
  if (entry_calls.fetch_add(1) != 0) {
    std::unique_lock lock(first_lock);
    first_done_signal.wait(lock, [] { return first_done; });
  }
  attempt(env, [&] {
    install_environment(env, exports);
    install_heap_probe(env);
  });
  register_exports(env, exports);
  register_classes(env, exports);
  {
    std::lock_guard lock(first_lock);
    first_done = true;
  }
  first_done_signal.notify_all();
  return exports;
}

// Declared as the experimental Node-API version because, from Node 20.10 and
// 21.0, a module of that version has its finalisers run as soon as the
// collector finds their object dead rather than on a later turn of the event
// loop: a synchronous loop that makes and drops encoders and iterators then
// frees them as it goes. Other hosts keep deferring them. Every finaliser of
// this module therefore only frees native memory and tells V8 so; none may
// call a Node-API function that touches the JavaScript heap.
extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION_EXPERIMENTAL;
}
