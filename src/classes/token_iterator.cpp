#include "src/classes/token_iterator.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "src/convert.h"
#include "src/error.h"
#include "src/instance.h"

namespace brasswick::js {
namespace {

// The finished token strings and the index of the next one to hand out.
struct TokenList {
  std::vector<std::string> tokens;
  std::size_t position = 0;
};

// Shared by the instance and its `next` function: a `next` kept after its
// instance died still walks the intact list.
using SharedList = std::shared_ptr<TokenList>;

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
    TokenList& list = **static_cast<SharedList*>(call.data);

    bool completed = false;
    attempt(env, [&] { completed = read_state(env, call.self); });
    napi_value result = nullptr;
    attempt(env, [&] { result = new_result(env); });
    if (completed) {
      attempt(env, [&] { set_done(env, result, true); });
      return result;
    }
    attempt(env, [&] {
      if (passed_non_undefined(env, call)) throw ModuleError(Status::InvalidArg, "Value is not undefined");
    });
    if (list.position < list.tokens.size()) {
      std::string token = list.tokens[list.position];
      ++list.position;
      attempt(env, [&] {
        napi_value value = from_text(env, token);
        check(napi_set_named_property(env, result, "value", value), "Failed to set iterator result value");
      });
      attempt(env, [&] { set_done(env, result, false); });
    } else {
      attempt(env, [&] { set_done(env, result, true); });
    }
    return result;
  });
}

napi_value return_(napi_env env, napi_callback_info info) {
  return guard(env, [&]() -> napi_value {
    Call<1> call = read_call<1>(env, info, kCallInfoFailed);
    if (passed_non_undefined(env, call)) throw ModuleError(Status::InvalidArg, "Value is not undefined");
    attempt(env, [&] { complete(env, call.self); });
    napi_value result = nullptr;
    attempt(env, [&] { result = new_result(env); });
    if (call.argc > 0) {
      attempt(env, [&] {
        check(napi_set_named_property(env, result, "value", call.args[0]), "Failed to set iterator result value");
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
    attempt(env, [&] { complete(env, call.self); });
    napi_throw(env, error);
    return nullptr;
  });
}

napi_value iterator(napi_env env, napi_callback_info info) {
  return guard(env, [&] { return read_call<0>(env, info, kCallInfoFailed).self; });
}

napi_value make_function(napi_env env, const char* name, napi_callback callback, void* data, const char* failure) {
  napi_value function = nullptr;
  check(napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, data, &function), failure);
  return function;
}

// `next` owns one share of the list; its finaliser drops it.
napi_value make_next(napi_env env, const SharedList& list) {
  auto share = std::make_unique<SharedList>(list);
  napi_value function = make_function(env, "next", next, share.get(), "Create next function failed");
  check(napi_add_finalizer(
            env, function, share.get(), [](napi_env, void* data, void*) { delete static_cast<SharedList*>(data); },
            nullptr, nullptr),
        "Create next function failed");
  share.release();
  return function;
}

void set_function(napi_env env, napi_value object, const char* name, napi_value function, const char* failure) {
  check(napi_set_named_property(env, object, name, function), failure);
}

// Iterator helpers (map, take, toArray...) on hosts whose global Iterator is a
// function when the instance is made.
void adopt_iterator_prototype(napi_env env, napi_value global, napi_value instance) {
  napi_value iterator_class = nullptr;
  check(napi_get_named_property(env, global, "Iterator", &iterator_class), "Get Global.Iterator failed");
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, iterator_class, &type), "Get Global.Iterator type failed");
  if (type != napi_function) return;
  napi_value prototype = nullptr;
  check(napi_get_named_property(env, iterator_class, "prototype", &prototype), "Failed to get Iterator.prototype");
  napi_value object_class = nullptr;
  check(napi_get_named_property(env, global, "Object", &object_class), "Failed to get Object constructor");
  napi_value set_prototype_of = nullptr;
  check(napi_get_named_property(env, object_class, "setPrototypeOf", &set_prototype_of),
        "Failed to get Object.setPrototypeOf");
  napi_value args[] = {instance, prototype};
  napi_value ignored = nullptr;
  napi_status status = napi_call_function(env, object_class, set_prototype_of, 2, args, &ignored);
  if (status == napi_pending_exception) throw error_from_exception(env);
  check(status, "Failed to set prototype on object");
}

}  // namespace

napi_value new_token_iterator(napi_env env, std::vector<std::string> tokens) {
  auto list = std::make_shared<TokenList>();
  list->tokens = std::move(tokens);
  napi_value instance = create_instance(env, ClassId::TokenIterator, SharedList(list));

  // From here on a failure is thrown and creation goes on: the instance is
  // returned all the same, and the first error is what JavaScript sees.
  napi_value global = nullptr;
  napi_value symbol_iterator = nullptr;
  attempt(env, [&] {
    check(napi_get_global(env, &global), "Get global object failed");
    napi_value symbol = nullptr;
    check(napi_get_named_property(env, global, "Symbol", &symbol), "Get global object failed");
    check(napi_get_named_property(env, symbol, "iterator", &symbol_iterator), "Get Symbol.iterator failed");
  });
  attempt(env, [&] {
    set_function(env, instance, "next", make_next(env, list), "Set next function on Generator object failed");
  });
  attempt(env, [&] {
    napi_value function = make_function(env, "return", return_, nullptr, "Create return function failed");
    set_function(env, instance, "return", function, "Set return function on Generator object failed");
  });
  attempt(env, [&] {
    napi_value function = make_function(env, "throw", throw_, nullptr, "Create throw function failed");
    set_function(env, instance, "throw", function, "Set throw function on Generator object failed");
  });
  attempt(env, [&] {
    napi_value no = nullptr;
    check(napi_get_boolean(env, false, &no), "Create generator state failed");
    napi_property_descriptor state = {kState, nullptr, nullptr, nullptr, nullptr, no, napi_writable, nullptr};
    check(napi_define_properties(env, instance, 1, &state), "Define properties on Generator object failed");
  });
  attempt(env, [&] {
    napi_value function = make_function(env, "Iterator", iterator, nullptr, "Create iterator function failed");
    if (symbol_iterator == nullptr) throw ModuleError(Status::GenericFailure, "Get Symbol.iterator failed");
    check(napi_set_property(env, instance, symbol_iterator, function), "Failed to set Symbol.iterator on class instance");
  });
  attempt(env, [&] {
    if (global == nullptr) throw ModuleError(Status::GenericFailure, "Get global object failed");
    adopt_iterator_prototype(env, global, instance);
  });
  return instance;
}

}  // namespace brasswick::js
