// encodeAsync, countAsync, decodeAsync: the same work on the libuv pool.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "src/app/job.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

// What an encode or count job holds: its own copy of the text and options.
struct EncodeInput {
  // Not owned: the encoder has to stay alive until the job has finished with it.
  const CoreBPE* bpe;
  Text text;
  SpecialPolicy policy;
};

// Does all the reading of JavaScript values up front, while env may be used. The struct it returns
// holds no napi_value, so the job can work from it on a pool thread.
std::shared_ptr<EncodeInput> read_encode_input(napi_env env, const napi_value* args) {
  const CoreBPE& bpe = encoder_at(env, args[0]);
  auto input = std::make_shared<EncodeInput>(
      EncodeInput{&bpe, read_text(env, args[1], read_flag(env, args[2]), true, "text"), {}});
  // Filled in after the text, so the arguments are read in order and a bad text is reported before
  // a bad policy.
  input->policy = read_policy(env, bpe, args[3], args[4]);
  return input;
}

// encodeAsync(encoding, text, lossy, allowedSpecial, disallowedSpecial, cancel?) ->
// Promise<Uint32Array>
napi_value encode_async(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    auto input = read_encode_input(env, call.args.data());
    // Held by both callbacks: execute fills it on the pool, and settle later turns it into a
    // JavaScript array, which needs an env.
    auto ranks = std::make_shared<std::vector<Rank>>();
    Job job;
    job.execute = [input, ranks](std::int32_t* cancel) {
      // Scanning for refused special tokens takes time that grows with the text, so it runs in the
      // job, and a refusal fails the job instead of this call.
      check_specials(*input->bpe, input->text, input->policy);
      EncodeControl control;
      control.cancel = cancel;
      *ranks =
          take_value(input->bpe->encode(input->text.view(), input->policy.allowed_set(), control))
              .ranks;
    };
    // Moving the ranks out empties the shared vector, so settle can deliver them only once.
    job.settle = [ranks](napi_env e) { return to_uint32_array(e, std::move(*ranks)); };
    return queue_job(env, std::move(job), call.args[5]);
  });
}

// countAsync(encoding, text, lossy, allowedSpecial, disallowedSpecial, cancel?) -> Promise<number>
napi_value count_async(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    auto input = read_encode_input(env, call.args.data());
    auto total = std::make_shared<std::size_t>(0);
    Job job;
    job.execute = [input, total](std::int32_t* cancel) {
      check_specials(*input->bpe, input->text, input->policy);
      EncodeControl control;
      control.cancel = cancel;
      *total =
          take_value(input->bpe->count(input->text.view(), input->policy.allowed_set(), control));
    };
    job.settle = [total](napi_env e) { return to_number(e, static_cast<double>(*total)); };
    return queue_job(env, std::move(job), call.args[5]);
  });
}

// decodeAsync(encoding, tokens: Uint32Array, lossy, cancel?) -> Promise<string>
napi_value decode_async(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<4> call = read_call<4>(env, info);
    const CoreBPE* bpe = &encoder_at(env, call.args[0]);
    const std::span<const Rank> read = read_ranks(env, call.args[1]);
    // The span only views the caller's array, which JavaScript could change while the job runs, so
    // the ranks are copied now.
    auto ranks = std::make_shared<std::vector<Rank>>(read.begin(), read.end());
    const bool lossy = read_flag(env, call.args[2]);
    auto text = std::make_shared<std::string>();
    Job job;
    job.execute = [bpe, ranks, lossy, text](std::int32_t* cancel) {
      // The flag is a plain integer that another thread may set, hence the atomic view of it.
      // Relaxed order is enough, since no other data depends on the flag. It is read once, before
      // decoding starts; setting it later does not stop a decode under way.
      if (cancel != nullptr &&
          std::atomic_ref<std::int32_t>(*cancel).load(std::memory_order_relaxed) != 0) {
        throw from_engine(Error{"Cancelled", ErrorKind::Cancelled});
      }
      if (!lossy) {
        *text = take_value(bpe->decode(*ranks));
        return;
      }
      std::string bytes = take_value(bpe->decode_bytes(*ranks));
      // A true result means the bytes are not valid UTF-8, and only then are they rewritten. Valid
      // bytes are moved into the result without another copy.
      if (check_utf8(bytes)) {
        append_lossy_utf8(bytes, *text);
      } else {
        *text = std::move(bytes);
      }
    };
    job.settle = [text](napi_env e) { return from_text(e, *text); };
    return queue_job(env, std::move(job), call.args[3]);
  });
}

}  // namespace

BRASSWICK_FACE_FUNCTION("encodeAsync", encode_async);
BRASSWICK_FACE_FUNCTION("countAsync", count_async);
BRASSWICK_FACE_FUNCTION("decodeAsync", decode_async);

}  // namespace brasswick::js::app
