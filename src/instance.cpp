#include "src/instance.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "src/script_helpers.h"

namespace brasswick::js {
namespace {

struct Environment {
  std::array<napi_ref, 2> constructors{};
  // Set only while the module itself calls a class constructor.
  bool constructing = false;
  napi_ref heap_probe = nullptr;
  // The two functions of kMakers, or null (then instances are made natively).
  napi_ref make_instance = nullptr;  // weak, as the helpers' references
  napi_ref make_iterator = nullptr;
  napi_ref keeper = nullptr;  // the WeakMap that keeps them with the exports
  ScriptHelpers helpers;
  std::shared_ptr<WalkIndex> walks;  // made with the first iterator
};

// Instances are made in JavaScript: `new` of a constructor made by Node-API
// caches a boilerplate object per constructor for the life of the context,
// so every load of the module that made an instance kept its class for good;
// and a TokenIterator's own properties cost a Node-API call each. Compiled at
// load with what it uses captured then, and called with the global object.
//
// instance(C): the object `new C()` makes when C leaves its receiver alone.
// iterator(C, next, return, throw, self): an instance of C with those own
// properties and the state, set as Node-API sets them: a [[Set]] whose
// refusal (an inherited read-only property) goes unreported, and a
// [[DefineOwnProperty]] whose refusal is 4, the number of the failed step,
// returned instead of the instance. A thrown exception stops it, as it would
// stop every later Node-API step.
//
// These functions and the conversion helpers live as long as the load's
// exports, through a WeakMap keyed by them, and no longer: an environment
// lives on after a test runner or a hot reload dropped its load. A function
// of that load still called afterwards takes the native paths.
constexpr const char kMakers[] = R"js(
(function (global, exports, helpers) {
  'use strict';
  const create = Object.create;
  const objectPrototype = Object.prototype;
  const keys = Object.keys;
  const set = Reflect.set;
  const define = Reflect.defineProperty;
  const state = { __proto__: null, value: false, writable: true, enumerable: false, configurable: false };
  function instance(C) {
    const prototype = C.prototype;
    const object = typeof prototype === 'function' || (typeof prototype === 'object' && prototype !== null);
    return create(object ? prototype : objectPrototype);
  }
  function iterator(C, next, return_, throw_, self) {
    const symbol = global.Symbol;
    if (symbol === undefined || symbol === null) keys(symbol); // the TypeError of a native read
    const key = symbol.iterator;
    const made = instance(C);
    set(made, 'next', next);
    set(made, 'return', return_);
    set(made, 'throw', throw_);
    if (!define(made, '[[GeneratorState]]', state)) return 4;
    set(made, key, self);
    return made;
  }
  const keeper = new WeakMap();
  keeper.set(exports, [instance, iterator, helpers]);
  return [instance, iterator, keeper];
})
)js";

// Compiles kMakers; on any failure instances are made natively.
void install_makers(napi_env env, Environment& state, napi_value exports) noexcept {
  napi_value source = nullptr;
  napi_value outer = nullptr;
  napi_value global = nullptr;
  napi_value helpers = nullptr;
  napi_value made = nullptr;
  napi_value instance = nullptr;
  napi_value iterator = nullptr;
  napi_value keeper = nullptr;
  bool ok = napi_create_string_utf8(env, kMakers, sizeof kMakers - 1, &source) == napi_ok &&
            napi_run_script(env, source, &outer) == napi_ok &&
            napi_get_global(env, &global) == napi_ok &&
            (state.helpers.all == nullptr
                 ? napi_get_undefined(env, &helpers)
                 : napi_get_reference_value(env, state.helpers.all, &helpers)) == napi_ok &&
            helpers != nullptr;
  if (ok) {
    napi_value args[] = {global, exports, helpers};
    ok = napi_call_function(env, global, outer, std::size(args), args, &made) == napi_ok &&
         napi_get_element(env, made, 0, &instance) == napi_ok &&
         napi_get_element(env, made, 1, &iterator) == napi_ok &&
         napi_get_element(env, made, 2, &keeper) == napi_ok &&
         napi_create_reference(env, instance, 0, &state.make_instance) == napi_ok &&
         napi_create_reference(env, iterator, 0, &state.make_iterator) == napi_ok &&
         napi_create_reference(env, keeper, 1, &state.keeper) == napi_ok;
  }
  if (ok) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  for (napi_ref* ref : {&state.make_instance, &state.make_iterator, &state.keeper}) {
    if (*ref != nullptr) napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
  // Nothing would keep the helpers.
  release_script_helpers(env, state.helpers);
}

// The maker, or null when it is absent or went with the exports.
napi_value maker(napi_env env, napi_ref ref) noexcept {
  napi_value function = nullptr;
  if (ref == nullptr || napi_get_reference_value(env, ref, &function) != napi_ok) return nullptr;
  return function;
}

// Tags tell a CoreBPE wrapper from a TokenIterator wrapper: napi_unwrap alone
// accepts any wrapped object. They are drawn at random once per loaded image,
// so that two copies or versions of the addon in one process never take each
// other's objects for their own (their layouts may differ).
const std::array<napi_type_tag, 2>& tags() {
  static const std::array<napi_type_tag, 2> drawn = [] {
    std::array<napi_type_tag, 2> made{};
    std::uint64_t words[4] = {};
    try {
      std::random_device device;
      for (std::uint64_t& word : words) word = (std::uint64_t{device()} << 32) | device();
    } catch (...) {
      // No entropy source: the image's address and the clock still differ
      // between two copies loaded into one process.
      const auto seed =
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&made)) ^
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      std::mt19937_64 fallback(seed);
      for (std::uint64_t& word : words) word = fallback();
    }
    made[0] = {words[0], words[1]};
    made[1] = {words[2], words[3]};
    return made;
  }();
  return drawn;
}

Environment& environment(napi_env env) {
  void* data = nullptr;
  check(napi_get_instance_data(env, &data), "Failed to get module instance data");
  if (data == nullptr) throw ModuleError(Status::GenericFailure, "Module instance data is missing");
  return *static_cast<Environment*>(data);
}

std::size_t slot(ClassId id) { return static_cast<std::size_t>(id); }

ModuleError missing_constructor(ClassId id) {
  return ModuleError(Status::InvalidArg, std::string("Failed to find the constructor of class `") +
                                             qualified_name(id) +
                                             "` while converting the value to JavaScript");
}

}  // namespace

const char* qualified_name(ClassId id) {
  return id == ClassId::CoreBPE ? "brasswick::classes::CoreBPE"
                                : "brasswick::classes::TokenIterator";
}

void install_environment(napi_env env, napi_value exports) {
  auto state = std::make_unique<Environment>();
  check(napi_set_instance_data(
            env, state.get(),
            [](napi_env, void* data, void*) { delete static_cast<Environment*>(data); }, nullptr),
        "Failed to set module instance data");
  Environment& installed = *state.release();
  install_script_helpers(env, installed.helpers);
  install_makers(env, installed, exports);
}

ScriptHelpers* script_helpers(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  ScriptHelpers& helpers = static_cast<Environment*>(data)->helpers;
  // Held here, the helpers outlive any collection until the callback returns.
  napi_value held = nullptr;
  if (helpers.all == nullptr || napi_get_reference_value(env, helpers.all, &held) != napi_ok ||
      held == nullptr) {
    return nullptr;
  }
  return &helpers;
}

std::shared_ptr<WalkIndex> walk_index(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  std::shared_ptr<WalkIndex>& walks = static_cast<Environment*>(data)->walks;
  if (walks == nullptr) {
    try {
      walks = std::make_shared<WalkIndex>();
    } catch (...) {
      return nullptr;
    }
  }
  return walks;
}

void set_heap_probe(napi_env env, napi_ref probe) { environment(env).heap_probe = probe; }

napi_ref heap_probe(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  return static_cast<Environment*>(data)->heap_probe;
}

napi_value constructor_callback(napi_env env, napi_callback_info) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr &&
      static_cast<Environment*>(data)->constructing) {
    return nullptr;
  }
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

void store_constructor(napi_env env, ClassId id, napi_value constructor) {
  Environment& state = environment(env);
  napi_ref ref = nullptr;
  check(
      napi_create_reference(env, constructor, 0, &ref),
      std::string("Failed to create constructor reference of class `") + qualified_name(id) + "`");
  if (state.constructors[slot(id)] != nullptr)
    napi_delete_reference(env, state.constructors[slot(id)]);
  state.constructors[slot(id)] = ref;
}

namespace detail {

napi_value constructor_of(napi_env env, Environment& state, ClassId id) {
  napi_ref ref = state.constructors[slot(id)];
  if (ref == nullptr) throw missing_constructor(id);
  napi_value constructor = nullptr;
  napi_status status = napi_get_reference_value(env, ref, &constructor);
  if (status != napi_ok) {
    throw ModuleError(status, std::string("Failed to get constructor reference of class `") +
                                  qualified_name(id) + "`");
  }
  if (constructor == nullptr)
    constructor = remake_class(env, id);  // collected: nobody could see it
  if (constructor == nullptr) throw missing_constructor(id);
  return constructor;
}

// Calls one of kMakers; a JavaScript exception stays pending.
napi_value call_maker(napi_env env, napi_value function, std::size_t argc, const napi_value* argv,
                      ClassId id) {
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_call_function(env, undefined, function, argc, argv, &result);
  if (status == napi_pending_exception) throw ModuleError(Status::PendingException, "");
  if (status != napi_ok) {
    throw ModuleError(status,
                      std::string("Failed to construct class `") + qualified_name(id) + "`");
  }
  return result;
}

napi_value construct(napi_env env, ClassId id) {
  Environment& state = environment(env);
  napi_value constructor = constructor_of(env, state, id);
  if (napi_value make = maker(env, state.make_instance))
    return call_maker(env, make, 1, &constructor, id);
  napi_value object = nullptr;
  state.constructing = true;
  napi_status status = napi_new_instance(env, constructor, 0, nullptr, &object);
  state.constructing = false;
  if (status != napi_ok) {
    throw ModuleError(status,
                      std::string("Failed to construct class `") + qualified_name(id) + "`");
  }
  return object;
}

napi_value iterator_maker(napi_env env) { return maker(env, environment(env).make_iterator); }

napi_value construct_iterator(napi_env env, napi_value make,
                              const std::array<napi_value, 4>& functions, int& failed_step) {
  Environment& state = environment(env);
  failed_step = 0;
  napi_value args[] = {constructor_of(env, state, ClassId::TokenIterator), functions[0],
                       functions[1], functions[2], functions[3]};
  napi_value made = call_maker(env, make, std::size(args), args, ClassId::TokenIterator);
  const char* failure = "Failed to construct class `brasswick::classes::TokenIterator`";
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, made, &type), failure);
  if (type != napi_number) return made;
  std::int32_t step = 0;
  check(napi_get_value_int32(env, made, &step), failure);
  failed_step = step;
  return nullptr;
}

void attach(napi_env env, ClassId id, napi_value object, void* native, Finalizer finalize) {
  std::string message =
      std::string("Failed to wrap native object of class `") + qualified_name(id) + "`";
  check(napi_type_tag_object(env, object, &tags()[slot(id)]), message);
  // No reference is asked for: Node-API owns the wrap's and drops it with the
  // object, so the finaliser touches nothing of the JavaScript heap.
  check(napi_wrap(env, object, native, finalize, nullptr, nullptr), message);
}

void* unwrap(napi_env env, napi_value object, ClassId id, const char* message) {
  void* native = nullptr;
  check(napi_unwrap(env, object, &native), message);
  bool tagged = false;
  check(napi_check_object_type_tag(env, object, &tags()[slot(id)], &tagged), message);
  if (!tagged || native == nullptr) throw ModuleError(Status::InvalidArg, message);
  return native;
}

}  // namespace detail
}  // namespace brasswick::js
