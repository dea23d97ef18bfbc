#include "src/classes/token_iterator.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/convert.h"
#include "src/error.h"
#include "src/instance.h"

namespace brasswick::js {
namespace {

// The finished list of a walk, the index of the next token to hand out, and
// whether the walk is over. The list is held as ranks, each made into its
// string when handed out: a fifth of the memory of the strings themselves.
// `next` owns the walk (a `next` kept after its instance died still walks the
// intact list) and its finaliser frees it. `return` and `throw` only hold the
// walk's serial: what they end is found through the environment's index of
// live walks, so they need no finaliser of their own. The ranks are freed as
// soon as no `next` can hand them out any more (the list is exhausted, or
// return() or throw() completed the walk), and V8 is told about them
// meanwhile, so that it collects dropped iterators in time.
struct TokenWalk {
  TokenWalk(const CoreBPE& encoder, std::shared_ptr<WalkIndex> live)
      : bpe(encoder), index(std::move(live)) {}

  CoreBPE bpe;
  std::vector<Rank> ranks;
  std::size_t position = 0;
  std::size_t length = 0;
  bool completed = false;     // by return() or throw(), whatever the state property says later
  std::int64_t reported = 0;  // bytes V8 was told about
  std::uint64_t serial = 0;   // also in the tag of the instance the functions were made for
  std::shared_ptr<WalkIndex> index;

  void release(napi_env env) noexcept {
    std::vector<Rank>().swap(ranks);
    if (reported != 0) {
      std::int64_t ignored = 0;
      napi_adjust_external_memory(env, -reported, &ignored);
      reported = 0;
    }
  }
  void complete(napi_env env) noexcept {
    completed = true;
    release(env);
  }
  // Also run as a finaliser, possibly during a collection: it calls only
  // what Node-API allows there.
  static void drop(napi_env env, void* data, void*) noexcept {
    auto* walk = static_cast<TokenWalk*>(data);
    walk->index->walks.erase(walk->serial);
    walk->release(env);
    delete walk;
  }
};

// Tags are unique per walk and differ between two copies of the addon.
napi_type_tag instance_tag(std::uint64_t serial) {
  static const char salt = 0;
  return {serial, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&salt)) ^
                      0x9e3779b97f4a7c15u};
}

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1) + 1;
}

constexpr const char* kState = "[[GeneratorState]]";
constexpr const char* kCallInfoFailed = "Get callback info from generator function failed";
constexpr const char* kStateFailed = "Get generator state failed";

// Runs one step; its failure is thrown to JavaScript (a pending exception
// wins) and the caller goes on with its next step.
template <typename Step>
bool attempt(napi_env env, Step&& step) {
  bool done = false;
  guard(env, [&]() -> napi_value {
    step();
    done = true;
    return nullptr;
  });
  return done;
}

bool passed_non_undefined(napi_env env, const Call<1>& call) {
  if (call.argc == 0) return false;
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, call.args[0], &type), "Failed to get type of argument");
  return type != napi_undefined;
}

// Called on its own, a function gets the global object as receiver; that
// counts as no receiver, so the flag is never read from or written to it.
void check_receiver(napi_env env, napi_value self) {
  napi_value global = nullptr;
  bool is_global = false;
  check(napi_get_global(env, &global), kStateFailed);
  check(napi_strict_equals(env, self, global, &is_global), kStateFailed);
  if (is_global) throw ModuleError(Status::ObjectExpected, kStateFailed);
}

bool read_state(napi_env env, napi_value self) {
  check_receiver(env, self);
  napi_value state = nullptr;
  check(napi_get_named_property(env, self, kState, &state), kStateFailed);
  bool completed = false;
  check(napi_get_value_bool(env, state, &completed), kStateFailed);
  return completed;
}

void complete(napi_env env, napi_value self) {
  napi_value yes = nullptr;
  check(napi_get_boolean(env, true, &yes), "Create generator state failed");
  check_receiver(env, self);
  check(napi_set_named_property(env, self, kState, yes), kStateFailed);
}

napi_value new_result(napi_env env) {
  napi_value result = nullptr;
  check(napi_create_object(env, &result), "Failed to create iterator result object");
  return result;
}

void set_done(napi_env env, napi_value result, bool done) {
  napi_value flag = nullptr;
  check(napi_get_boolean(env, done, &flag), "Failed to create completed value");
  check(napi_set_named_property(env, result, "done", flag), "Failed to set iterator result done");
}

napi_value next(napi_env env, napi_callback_info info) {
  return guard(env, [&]() -> napi_value {
    Call<1> call = read_call<1>(env, info, kCallInfoFailed);
    TokenWalk& walk = *static_cast<TokenWalk*>(call.data);

    // A receiver whose state cannot be read fails the call before anything
    // moves: no string is handed out to nobody.
    bool completed = read_state(env, call.self) || walk.completed;
    napi_value result = nullptr;
    attempt(env, [&] { result = new_result(env); });
    if (completed) {
      attempt(env, [&] { set_done(env, result, true); });
      return result;
    }
    attempt(env, [&] {
      if (passed_non_undefined(env, call))
        throw ModuleError(Status::InvalidArg, "Value is not undefined");
    });
    if (walk.position < walk.length) {
      std::string token = token_text(walk.bpe, walk.ranks[walk.position]);
      if (++walk.position == walk.length) walk.release(env);
      attempt(env, [&] {
        napi_value value = from_text(env, token);
        check(napi_set_named_property(env, result, "value", value),
              "Failed to set iterator result value");
      });
      attempt(env, [&] { set_done(env, result, false); });
    } else {
      attempt(env, [&] { set_done(env, result, true); });
    }
    return result;
  });
}

// Writes the receiver's state; when that succeeded and the receiver is the
// instance these functions belong to, the walk is over for good (if its
// `next` is still alive to walk it). A call that failed, or one made on
// another receiver, leaves the walk as it was.
void complete_walk(napi_env env, const Call<1>& call) {
  complete(env, call.self);
  const auto serial = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(call.data));
  const napi_type_tag tag = instance_tag(serial);
  bool own = false;
  if (napi_check_object_type_tag(env, call.self, &tag, &own) != napi_ok || !own) return;
  if (std::shared_ptr<WalkIndex> live = walk_index(env)) {
    auto found = live->walks.find(serial);
    if (found != live->walks.end()) static_cast<TokenWalk*>(found->second)->complete(env);
  }
}

napi_value return_(napi_env env, napi_callback_info info) {
  return guard(env, [&]() -> napi_value {
    Call<1> call = read_call<1>(env, info, kCallInfoFailed);
    if (passed_non_undefined(env, call))
      throw ModuleError(Status::InvalidArg, "Value is not undefined");
    attempt(env, [&] { complete_walk(env, call); });
    napi_value result = nullptr;
    attempt(env, [&] { result = new_result(env); });
    if (call.argc > 0) {
      attempt(env, [&] {
        check(napi_set_named_property(env, result, "value", call.args[0]),
              "Failed to set iterator result value");
      });
    }
    attempt(env, [&] { set_done(env, result, true); });
    return result;
  });
}

napi_value throw_(napi_env env, napi_callback_info info) {
  return guard(env, [&]() -> napi_value {
    Call<1> call = read_call<1>(env, info, kCallInfoFailed);
    napi_value error = call.args[0];
    if (call.argc == 0) check(napi_get_undefined(env, &error), "Get undefined failed");
    attempt(env, [&] { complete_walk(env, call); });
    napi_throw(env, error);
    return nullptr;
  });
}

napi_value iterator(napi_env env, napi_callback_info info) {
  return guard(env, [&] { return read_call<0>(env, info, kCallInfoFailed).self; });
}

napi_value make_function(napi_env env, const char* name, napi_callback callback, void* data,
                         const char* failure) {
  napi_value function = nullptr;
  check(napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, data, &function), failure);
  return function;
}

// The `next` function, which owns the walk from now on: its finaliser drops it.
napi_value make_next(napi_env env, TokenWalk* walk) {
  const char* failure = "Create next function failed";
  napi_value function = make_function(env, "next", next, walk, failure);
  check(napi_add_finalizer(env, function, walk, TokenWalk::drop, nullptr, nullptr), failure);
  return function;
}

void set_function(napi_env env, napi_value object, const char* name, napi_value function,
                  const char* failure) {
  check(napi_set_named_property(env, object, name, function), failure);
}

// Iterator helpers (map, take, toArray...) on hosts whose global Iterator is a
// function when the instance is made.
void adopt_iterator_prototype(napi_env env, napi_value global, napi_value instance) {
  napi_value iterator_class = nullptr;
  check(napi_get_named_property(env, global, "Iterator", &iterator_class),
        "Get Global.Iterator failed");
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, iterator_class, &type), "Get Global.Iterator type failed");
  if (type != napi_function) return;
  napi_value prototype = nullptr;
  check(napi_get_named_property(env, iterator_class, "prototype", &prototype),
        "Failed to get Iterator.prototype");
  napi_value object_class = nullptr;
  check(napi_get_named_property(env, global, "Object", &object_class),
        "Failed to get Object constructor");
  napi_value set_prototype_of = nullptr;
  check(napi_get_named_property(env, object_class, "setPrototypeOf", &set_prototype_of),
        "Failed to get Object.setPrototypeOf");
  napi_value args[] = {instance, prototype};
  napi_value ignored = nullptr;
  napi_status status = napi_call_function(env, object_class, set_prototype_of, 2, args, &ignored);
  if (status == napi_pending_exception) throw error_from_exception(env);
  check(status, "Failed to set prototype on object");
}

// Sets the functions and the state on `instance` one Node-API call at a time,
// where the environment has no maker for the whole instance.
void assemble_natively(napi_env env, napi_value instance, napi_value symbol_iterator,
                       const std::array<napi_value, 4>& functions) {
  static constexpr const char* kNames[] = {"next", "return", "throw"};
  static constexpr const char* kFailures[] = {"Set next function on Generator object failed",
                                              "Set return function on Generator object failed",
                                              "Set throw function on Generator object failed"};
  for (std::size_t index = 0; index < 3; ++index) {
    attempt(env, [&] {
      if (functions[index] == nullptr) return;  // its failure was thrown
      set_function(env, instance, kNames[index], functions[index], kFailures[index]);
    });
  }
  attempt(env, [&] {
    napi_value no = nullptr;
    check(napi_get_boolean(env, false, &no), "Create generator state failed");
    napi_property_descriptor state = {kState,  nullptr, nullptr,       nullptr,
                                      nullptr, no,      napi_writable, nullptr};
    check(napi_define_properties(env, instance, 1, &state),
          "Define properties on Generator object failed");
  });
  attempt(env, [&] {
    if (functions[3] == nullptr) return;
    if (symbol_iterator == nullptr)
      throw ModuleError(Status::GenericFailure, "Get Symbol.iterator failed");
    check(napi_set_property(env, instance, symbol_iterator, functions[3]),
          "Failed to set Symbol.iterator on class instance");
  });
}

// What a step of the maker that failed without an exception would have thrown.
ModuleError failed_assembly(int) {
  return ModuleError(Status::InvalidArg, "Define properties on Generator object failed");
}

void tag_instance(napi_env env, napi_value instance, const TokenWalk& walk) {
  const napi_type_tag tag = instance_tag(walk.serial);
  check(napi_type_tag_object(env, instance, &tag),
        std::string("Failed to wrap native object of class `") +
            qualified_name(ClassId::TokenIterator) + "`");
}

}  // namespace

napi_value new_token_iterator(napi_env env, const CoreBPE& bpe, std::vector<Rank> ranks) {
  // Every rank must have a text before the iterator exists, as when the
  // strings were made all at once.
  for (Rank rank : ranks) token_text(bpe, rank);
  std::shared_ptr<WalkIndex> live = walk_index(env);
  if (live == nullptr) throw ModuleError(Status::GenericFailure, "Module instance data is missing");
  // Creation owns the walk until `next` takes it; a walk that no `next` took
  // dies with the creation.
  auto owned = std::make_unique<TokenWalk>(bpe, live);
  TokenWalk* walk = owned.get();
  walk->serial = next_serial();
  live->walks.emplace(walk->serial, walk);
  struct Creation {
    napi_env env;
    std::unique_ptr<TokenWalk> owned;
    ~Creation() {
      if (owned != nullptr) TokenWalk::drop(env, owned.release(), nullptr);
    }
  } creation{env, std::move(owned)};
  walk->length = ranks.size();
  walk->ranks = std::move(ranks);
  if (walk->length == 0) walk->release(env);
  if (auto bytes = static_cast<std::int64_t>(walk->ranks.capacity() * sizeof(Rank)); bytes != 0) {
    std::int64_t ignored = 0;
    if (napi_adjust_external_memory(env, bytes, &ignored) == napi_ok) walk->reported = bytes;
  }

  // From here on a failure is thrown and creation goes on: the instance is
  // returned all the same, and the first error is what JavaScript sees.
  std::array<napi_value, 4> functions{};
  auto make_all = [&] {
    attempt(env, [&] {
      functions[0] = make_next(env, walk);
      creation.owned.release();
    });
    void* serial = reinterpret_cast<void*>(static_cast<std::uintptr_t>(walk->serial));
    attempt(env, [&] {
      functions[1] = make_function(env, "return", return_, serial, "Create return function failed");
    });
    attempt(env, [&] {
      functions[2] = make_function(env, "throw", throw_, serial, "Create throw function failed");
    });
    attempt(env, [&] {
      functions[3] =
          make_function(env, "Iterator", iterator, nullptr, "Create iterator function failed");
    });
  };
  napi_value global = nullptr;
  napi_value instance = nullptr;
  int failed_step = 0;
  if (napi_value make = detail::iterator_maker(env)) {
    make_all();
    instance = detail::construct_iterator(env, make, functions, failed_step);
    if (failed_step != 0) throw failed_assembly(failed_step);
    tag_instance(env, instance, *walk);
    attempt(env, [&] { check(napi_get_global(env, &global), "Get global object failed"); });
  } else {
    instance = detail::construct(env, ClassId::TokenIterator);
    tag_instance(env, instance, *walk);
    napi_value symbol_iterator = nullptr;
    attempt(env, [&] {
      check(napi_get_global(env, &global), "Get global object failed");
      napi_value symbol = nullptr;
      check(napi_get_named_property(env, global, "Symbol", &symbol), "Get global object failed");
      check(napi_get_named_property(env, symbol, "iterator", &symbol_iterator),
            "Get Symbol.iterator failed");
    });
    make_all();
    assemble_natively(env, instance, symbol_iterator, functions);
  }
  attempt(env, [&] {
    if (global == nullptr) throw ModuleError(Status::GenericFailure, "Get global object failed");
    adopt_iterator_prototype(env, global, instance);
  });
  return instance;
}

}  // namespace brasswick::js
