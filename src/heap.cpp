#include "src/heap.h"

#include <string>

#include "src/error.h"
#include "src/instance.h"

namespace brasswick::js {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A property of `object` as a number, or -1 when it cannot be read as one.
double number_property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  double number = -1;
  if (napi_get_named_property(env, object, name, &value) != napi_ok) return -1;
  if (napi_get_value_double(env, value, &number) != napi_ok) return -1;
  return number;
}

void clear_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace

void install_heap_probe(napi_env env) {
  // process.getBuiltinModule('v8').getHeapStatistics; any step missing (an
  // older host) leaves the probe unset and results unchecked.
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value get_builtin = nullptr;
  napi_value name = nullptr;
  napi_value v8 = nullptr;
  napi_value statistics = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "getBuiltinModule", &get_builtin) != napi_ok ||
      napi_typeof(env, get_builtin, &type) != napi_ok || type != napi_function ||
      napi_create_string_utf8(env, "v8", 2, &name) != napi_ok ||
      napi_call_function(env, process, get_builtin, 1, &name, &v8) != napi_ok ||
      napi_get_named_property(env, v8, "getHeapStatistics", &statistics) != napi_ok ||
      napi_typeof(env, statistics, &type) != napi_ok || type != napi_function) {
    clear_exception(env);
    return;
  }
  napi_ref ref = nullptr;
  if (napi_create_reference(env, statistics, 1, &ref) == napi_ok) set_heap_probe(env, ref);
}

namespace {

// The host's v8.getHeapStatistics(), or nullptr.
napi_value heap_figures(napi_env env) {
  napi_ref ref = heap_probe(env);
  napi_value statistics = nullptr;
  napi_value receiver = nullptr;
  napi_value figures = nullptr;
  if (ref == nullptr || napi_get_reference_value(env, ref, &statistics) != napi_ok ||
      statistics == nullptr || napi_get_undefined(env, &receiver) != napi_ok ||
      napi_call_function(env, receiver, statistics, 0, nullptr, &figures) != napi_ok) {
    clear_exception(env);
    return nullptr;
  }
  return figures;
}

}  // namespace

double heap_used(napi_env env) {
  napi_value figures = heap_figures(env);
  return figures != nullptr ? number_property(env, figures, "used_heap_size") : -1;
}

void check_heap_room(napi_env env, std::size_t bytes) {
  napi_value figures = heap_figures(env);
  if (figures == nullptr) return;
  const double limit = number_property(env, figures, "heap_size_limit");
  const double used = number_property(env, figures, "used_heap_size");
  if (limit < 0 || used < 0) return;
  // The limit counts the young generation too (three semi-spaces of 16 MiB
  // unless the host asks otherwise), which a result never lands in for long;
  // an eighth of the old generation's room stays free for the collector.
  constexpr double kYoung = 48 * kMiB;
  const double room = limit - kYoung - used;
  const double available = room > 0 ? room * 7 / 8 : 0;
  const auto needed = static_cast<double>(bytes);
  if (needed <= available) return;
  throw ModuleError(
      Status::GenericFailure,
      "result needs about " + std::to_string(static_cast<unsigned long long>(needed / kMiB + 1)) +
          " MB of JavaScript heap; " +
          std::to_string(static_cast<unsigned long long>(available / kMiB)) + " MB are available");
}

}  // namespace brasswick::js
