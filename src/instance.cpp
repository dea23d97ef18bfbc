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
  ScriptHelpers helpers;
};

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

}  // namespace

const char* qualified_name(ClassId id) {
  return id == ClassId::CoreBPE ? "brasswick::classes::CoreBPE"
                                : "brasswick::classes::TokenIterator";
}

void install_environment(napi_env env) {
  auto state = std::make_unique<Environment>();
  check(napi_set_instance_data(
            env, state.get(),
            [](napi_env, void* data, void*) { delete static_cast<Environment*>(data); }, nullptr),
        "Failed to set module instance data");
  install_script_helpers(env, state.release()->helpers);
}

ScriptHelpers* script_helpers(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr) return nullptr;
  ScriptHelpers& helpers = static_cast<Environment*>(data)->helpers;
  return helpers.fill_ranks != nullptr ? &helpers : nullptr;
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

napi_value construct(napi_env env, ClassId id) {
  Environment& state = environment(env);
  napi_ref ref = state.constructors[slot(id)];
  if (ref == nullptr) {
    throw ModuleError(Status::InvalidArg, std::string("Failed to find the constructor of class `") +
                                              qualified_name(id) +
                                              "` while converting the value to JavaScript");
  }
  napi_value constructor = nullptr;
  check(napi_get_reference_value(env, ref, &constructor),
        std::string("Failed to get constructor reference of class `") + qualified_name(id) + "`");
  if (constructor == nullptr)
    constructor = remake_class(env, id);  // collected: nobody could see it
  if (constructor == nullptr) {
    throw ModuleError(Status::InvalidArg, std::string("Failed to find the constructor of class `") +
                                              qualified_name(id) +
                                              "` while converting the value to JavaScript");
  }
  napi_value object = nullptr;
  state.constructing = true;
  napi_status status = napi_new_instance(env, constructor, 0, nullptr, &object);
  state.constructing = false;
  check(status, std::string("Failed to construct class `") + qualified_name(id) + "`");
  return object;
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
