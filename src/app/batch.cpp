// countBatch, encodeBatch and their async forms: many texts on native threads.
//
// Work is handed out one text at a time from a shared counter, so a long
// text does not hold up the rest. Synchronously the calling thread reads the
// texts out of JavaScript while the other threads already encode the ones it
// has read, then joins them; asynchronously every text is copied first and
// the job's pool thread works beside the others. A failure stops the texts
// after it, and the first failing text in input order is the one reported.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/app/job.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

struct Batch {
  const CoreBPE* bpe = nullptr;
  SpecialPolicy policy;
  bool lossy = false;
  bool keep = false;  // encode (keep ranks) or count
  std::vector<Text> texts;
  std::vector<std::uint32_t> counts;
  std::vector<std::vector<Rank>> ranks;

  // Texts read so far; a worker waits for the text it took.
  std::atomic<std::size_t> ready{0};
  bool reading_failed = false;  // set before `ready` is bumped past every text
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop_at{SIZE_MAX};
  std::mutex failure_lock;
  std::optional<FaceError> failure;
  std::size_t failure_index = SIZE_MAX;
};

void fail(Batch& batch, std::size_t index, FaceError error) {
  std::lock_guard lock(batch.failure_lock);
  if (index < batch.failure_index) {
    batch.failure_index = index;
    error.message = "texts[" + std::to_string(index) + "]: " + error.message;
    error.index = index;
    batch.failure = std::move(error);
  }
  std::size_t at = batch.stop_at.load();
  while (index < at && !batch.stop_at.compare_exchange_weak(at, index)) {
  }
}

void work(Batch& batch, std::int32_t* cancel) {
  const std::size_t n = batch.texts.size();
  EncodeControl control;
  control.cancel = cancel;
  for (;;) {
    const std::size_t index = batch.next.fetch_add(1);
    if (index >= n) return;
    for (std::size_t ready = batch.ready.load(std::memory_order_acquire); ready <= index;
         ready = batch.ready.load(std::memory_order_acquire)) {
      batch.ready.wait(ready, std::memory_order_acquire);
    }
    if (batch.reading_failed || index >= batch.stop_at.load(std::memory_order_relaxed)) continue;
    try {
      const Text& text = batch.texts[index];
      check_specials(*batch.bpe, text, batch.policy);
      if (batch.keep) {
        batch.ranks[index] =
            take_value(batch.bpe->encode(text.view(), batch.policy.allowed_set(), control)).ranks;
      } else {
        const std::size_t total =
            take_value(batch.bpe->count(text.view(), batch.policy.allowed_set(), control));
        batch.counts[index] = static_cast<std::uint32_t>(std::min<std::size_t>(total, UINT32_MAX));
      }
    } catch (...) {
      fail(batch, index, current_failure());
    }
  }
}

// Runs `helpers` more threads beside the calling one, which first runs
// `before` (reading the texts, for the synchronous calls).
template <typename Before>
void run(Batch& batch, unsigned helpers, std::int32_t* cancel, Before&& before) {
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  try {
    for (unsigned i = 0; i < helpers; ++i)
      threads.emplace_back([&batch, cancel] { work(batch, cancel); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones started do all the work.
  }
  auto release = [&] {
    batch.ready.store(batch.texts.size(), std::memory_order_release);
    batch.ready.notify_all();
    for (std::thread& thread : threads) thread.join();
  };
  try {
    before();
  } catch (...) {
    batch.reading_failed = true;
    release();
    throw;
  }
  work(batch, cancel);
  release();
  if (batch.failure) throw std::move(*batch.failure);
}

struct Arguments {
  std::unique_ptr<Batch> batch;
  napi_value texts;
  std::uint32_t length;
  unsigned threads;
};

// (encoding, texts, lossy, allowedSpecial, disallowedSpecial, threads)
Arguments read_batch(napi_env env, const napi_value* args, bool keep) {
  Arguments read{std::make_unique<Batch>(), args[1], 0, 1};
  Batch& batch = *read.batch;
  batch.bpe = &encoder_at(env, args[0]);
  batch.lossy = read_flag(env, args[2]);
  batch.policy = read_policy(env, *batch.bpe, args[3], args[4]);
  batch.keep = keep;
  bool is_array = false;
  check(napi_is_array(env, args[1], &is_array), "Failed to read the type of a value");
  if (!is_array) throw_type_error("The \"texts\" argument must be an array");
  check(napi_get_array_length(env, args[1], &read.length), "Failed to read the length of an array");
  std::uint32_t threads = 1;
  if (napi_get_value_uint32(env, args[5], &threads) != napi_ok || threads < 1) {
    throw_range_error("The \"threads\" option must be an integer of at least 1");
  }
  read.threads = std::min<std::uint32_t>({threads, std::max<std::uint32_t>(read.length, 1), 1024});
  batch.texts.resize(read.length);
  if (keep) {
    batch.ranks.resize(read.length);
  } else {
    batch.counts.resize(read.length);
  }
  return read;
}

void read_one(napi_env env, Batch& batch, napi_value texts, std::uint32_t index, bool copy) {
  napi_value element = nullptr;
  check(napi_get_element(env, texts, index, &element), "Failed to read an element of texts");
  const std::string name = "texts[" + std::to_string(index) + "]";
  batch.texts[index] = read_text(env, element, batch.lossy, copy, name.c_str());
}

napi_value results(napi_env env, Batch& batch) {
  if (!batch.keep) {
    std::vector<Rank> counts(batch.counts.begin(), batch.counts.end());
    return to_uint32_array(env, std::move(counts));
  }
  napi_value list = new_array(env, batch.ranks.size());
  for (std::size_t index = 0; index < batch.ranks.size(); ++index) {
    set_element(env, list, static_cast<std::uint32_t>(index),
                to_uint32_array(env, std::move(batch.ranks[index])));
  }
  return list;
}

napi_value run_sync(napi_env env, napi_callback_info info, bool keep) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    Arguments read = read_batch(env, call.args.data(), keep);
    Batch& batch = *read.batch;
    run(batch, read.threads - 1, nullptr, [&] {
      for (std::uint32_t index = 0; index < read.length; ++index) {
        read_one(env, batch, read.texts, index, false);
        batch.ready.store(index + 1, std::memory_order_release);
        batch.ready.notify_all();
      }
    });
    return results(env, batch);
  });
}

napi_value run_async(napi_env env, napi_callback_info info, bool keep) {
  return face_guard(env, [&] {
    Call<7> call = read_call<7>(env, info);
    Arguments read = read_batch(env, call.args.data(), keep);
    for (std::uint32_t index = 0; index < read.length; ++index)
      read_one(env, *read.batch, read.texts, index, true);
    read.batch->ready.store(read.length);
    std::shared_ptr<Batch> batch(std::move(read.batch));
    const unsigned helpers = read.threads - 1;
    Job job;
    job.execute = [batch, helpers](std::int32_t* cancel) { run(*batch, helpers, cancel, [] {}); };
    job.settle = [batch](napi_env e) { return results(e, *batch); };
    return queue_job(env, std::move(job), call.args[6]);
  });
}

// countBatch(encoding, texts, lossy, allowedSpecial, disallowedSpecial, threads) -> Uint32Array
napi_value count_batch(napi_env env, napi_callback_info info) { return run_sync(env, info, false); }
// encodeBatch(...) -> Uint32Array[]
napi_value encode_batch(napi_env env, napi_callback_info info) { return run_sync(env, info, true); }
// countBatchAsync(..., threads, cancel?) -> Promise<Uint32Array>
napi_value count_batch_async(napi_env env, napi_callback_info info) {
  return run_async(env, info, false);
}
// encodeBatchAsync(..., threads, cancel?) -> Promise<Uint32Array[]>
napi_value encode_batch_async(napi_env env, napi_callback_info info) {
  return run_async(env, info, true);
}

}  // namespace

BRASSWICK_FACE_FUNCTION("countBatch", count_batch);
BRASSWICK_FACE_FUNCTION("encodeBatch", encode_batch);
BRASSWICK_FACE_FUNCTION("countBatchAsync", count_batch_async);
BRASSWICK_FACE_FUNCTION("encodeBatchAsync", encode_batch_async);

}  // namespace brasswick::js::app
