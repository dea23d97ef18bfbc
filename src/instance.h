// JavaScript classes whose instances wrap native objects: the per-environment
// class registry, instance creation and the finaliser.
//
// Per-environment state lives in Node-API instance data rather than in
// thread_locals, so two environments on one thread never share constructors.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "src/error.h"

namespace brasswick::js {

enum class ClassId : std::uint8_t { CoreBPE = 0, TokenIterator = 1 };

struct MethodDescriptor {
  const char* name;  // NUL-terminated, as Node-API wants names
  napi_callback method;
  std::uint32_t attributes;
};

// "brasswick::classes::CoreBPE", "brasswick::classes::TokenIterator".
const char* qualified_name(ClassId id);

// Creates this environment's state; called once per entry call. What it
// compiles lives as long as `exports`.
void install_environment(napi_env env, napi_value exports);

// The environment's v8.getHeapStatistics (src/heap.h), or null.
void set_heap_probe(napi_env env, napi_ref probe);
napi_ref heap_probe(napi_env env) noexcept;

// The live TokenIterator walks of an environment by serial: their `return`
// and `throw` find them here, so that those functions need not keep them.
// Shared with every walk, since collection order at teardown is the host's.
struct WalkIndex {
  std::unordered_map<std::uint64_t, void*> walks;
};
// Null only when the environment has no state.
std::shared_ptr<WalkIndex> walk_index(napi_env env) noexcept;

// Constructor of both classes: refuses `new` from JavaScript.
napi_value constructor_callback(napi_env env, napi_callback_info info);

// Keeps the class constructor of this environment. The reference is weak:
// whoever can still see the class (the exports, an instance's prototype)
// keeps it; once nobody can, it goes, and the next instance made gets a
// class made afresh (remake_class), which nobody can tell from the old one.
void store_constructor(napi_env env, ClassId id, napi_value constructor);

// Makes and stores the class `id` again (src/module.cpp); nullptr if unknown.
napi_value remake_class(napi_env env, ClassId id);

namespace detail {
using Finalizer = void (*)(napi_env, void*, void*);
napi_value construct(napi_env env, ClassId id);
// The environment's maker of whole TokenIterator instances, or null: then
// they are made natively, one Node-API call per property.
napi_value iterator_maker(napi_env env);
// A TokenIterator instance made by `make` (from iterator_maker) with own
// `next`, `return`, `throw` (functions[0-2]), the state and the Symbol.iterator
// function (functions[3]). Null when a step failed without an exception:
// `failed_step` then numbers it (4, the state).
napi_value construct_iterator(napi_env env, napi_value make,
                              const std::array<napi_value, 4>& functions, int& failed_step);
void attach(napi_env env, ClassId id, napi_value object, void* native, Finalizer finalize);
void* unwrap(napi_env env, napi_value object, ClassId id, const char* message);

// Runs during a collection where the host allows it (see module.cpp), so it
// calls no Node-API function that would touch the JavaScript heap.
template <typename T>
void finalize(napi_env, void* native, void*) {
  delete static_cast<T*>(native);
}
}  // namespace detail

// A new instance of the class that owns `native` from now on; the garbage
// collector's finaliser destroys it. On failure `native` is destroyed.
template <typename T>
napi_value create_instance(napi_env env, ClassId id, T&& native) {
  auto owned = std::make_unique<T>(std::forward<T>(native));
  napi_value object = detail::construct(env, id);
  detail::attach(env, id, object, owned.get(), &detail::finalize<T>);
  owned.release();
  return object;
}

// The native object of a receiver that must be an instance of class `id`;
// any other object (another class's instance included) fails with `message`.
template <typename T>
T& unwrap(napi_env env, napi_value object, ClassId id, const char* message) {
  return *static_cast<T*>(detail::unwrap(env, object, id, message));
}

}  // namespace brasswick::js
