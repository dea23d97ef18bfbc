/*
 * Runs a job's slow half on a pool thread and turns its outcome into a settled promise. queue_job
 * puts the job, the deferred and the cancel flag into one heap record, which travels as the data
 * pointer through execute and then complete. The two callbacks never overlap, so the record needs
 * no lock. complete, back on the main thread, settles the promise and frees everything.
 */
#include "src/app/job.h"

#include <memory>
#include <string>
#include <utility>

namespace brasswick::js::app {
namespace {

struct Running {
  Job job;
  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
  napi_ref flag_ref = nullptr;
  std::int32_t* flag = nullptr;
  std::optional<FaceError> failure;
};

void execute(napi_env, void* data) {
  auto* running = static_cast<Running*>(data);
  try {
    // The pointer is null when no cancel flag was given. A throw must not leave this C callback,
    // so it is stored for complete to report.
    running->job.execute(running->flag);
  } catch (...) {
    running->failure = current_failure();
  }
}

void complete(napi_env env, napi_status status, void* data) {
  std::unique_ptr<Running> running(static_cast<Running*>(data));
  napi_handle_scope scope = nullptr;
  napi_open_handle_scope(env, &scope);
  try {
    // A cancelled work item never ran execute, so setting a failure here also keeps settle from
    // running on results that don't exist.
    if (status == napi_cancelled) {
      running->failure = FaceError{FaceError::Type::Error, "AbortError", "Cancelled", {}, {}, {}};
    }
    napi_value value = nullptr;
    if (!running->failure) {
      try {
        value = running->job.settle(env);
      } catch (...) {
        running->failure = current_failure();
      }
    }
    // A failure whose JavaScript exception is pending rejects with that value.
    bool pending = false;
    napi_value exception = nullptr;
    // Checked before the stored failure: settle may have thrown with a JavaScript exception
    // pending, which must be cleared before the deferred can be rejected.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &exception);
      napi_reject_deferred(env, running->deferred, exception);
    } else if (running->failure) {
      napi_reject_deferred(env, running->deferred, make_error(env, *running->failure));
    } else {
      napi_resolve_deferred(env, running->deferred, value);
    }
  } catch (...) {
    napi_value error = nullptr;
    napi_value message = nullptr;
    napi_create_string_utf8(env, kOutOfMemory, NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, running->deferred, error);
  }
  if (running->flag_ref != nullptr) napi_delete_reference(env, running->flag_ref);
  napi_delete_async_work(env, running->work);
  napi_close_handle_scope(env, scope);
}

}  // namespace

std::int32_t* read_cancel_flag(napi_env env, napi_value value, napi_ref* keep) {
  napi_valuetype type = napi_undefined;
  check(napi_typeof(env, value, &type), "Failed to read the type of a value");
  if (type == napi_undefined) return nullptr;
  const std::optional<TypedArray> array = typed_array_of(env, value, napi_int32_array);
  // An empty array is refused because the job is handed a pointer to element 0.
  if (!array || array->length == 0) throw_type_error("The cancel flag must be an Int32Array");
  check(napi_create_reference(env, value, 1, keep), "Failed to keep the cancel flag");
  return static_cast<std::int32_t*>(array->data);
}

napi_value queue_job(napi_env env, Job job, napi_value cancel_flag) {
  auto running = std::make_unique<Running>();
  running->job = std::move(job);
  running->flag = read_cancel_flag(env, cancel_flag, &running->flag_ref);
  napi_value promise = nullptr;
  napi_value name = nullptr;
  try {
    check(napi_create_promise(env, &running->deferred, &promise), "Failed to create a promise");
    check(napi_create_string_utf8(env, "brasswick", NAPI_AUTO_LENGTH, &name),
          "Failed to create a string");
    check(napi_create_async_work(env, nullptr, name, execute, complete, running.get(),
                                 &running->work),
          "Failed to create async work");
    check(napi_queue_async_work(env, running->work), "Failed to queue async work");
  } catch (...) {
    // Until queueing succeeds complete will not run, so both handles are undone here; the record
    // itself goes with the unique_ptr.
    if (running->work != nullptr) napi_delete_async_work(env, running->work);
    if (running->flag_ref != nullptr) napi_delete_reference(env, running->flag_ref);
    // A created promise that is never settled is simply dropped.
    throw;
  }
  // complete owns the record now. It runs from the event loop, so not before this call has
  // returned.
  running.release();
  return promise;
}

}  // namespace brasswick::js::app
