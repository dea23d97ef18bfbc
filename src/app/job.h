// Work off the main thread: a job runs on the libuv thread pool
// (napi_async_work) and settles a promise on the main thread.
//
// Everything a job reads is copied out of the JavaScript heap before it is
// queued; while it runs, it touches no JavaScript value. The one exception is
// the cancel flag, an Int32Array over its own ArrayBuffer that JavaScript
// sets with Atomics.store: its backing store does not move, and the job keeps
// a reference to it until it settles.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "src/app/face.h"

namespace brasswick::js::app {

struct Job {
  // Off the main thread; a throw (FaceError or any other) rejects the promise.
  std::function<void(std::int32_t* cancel)> execute;
  // On the main thread, after execute() returned: the value to resolve with.
  std::function<napi_value(napi_env)> settle;
};

// The cancel flag argument: undefined or an Int32Array of at least one element.
std::int32_t* read_cancel_flag(napi_env env, napi_value value, napi_ref* keep);

// Queues the job and returns its promise.
napi_value queue_job(napi_env env, Job job, napi_value cancel_flag);

}  // namespace brasswick::js::app
