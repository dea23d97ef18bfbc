/*
 * Implements the encoder's JavaScript methods as thin callbacks over the engine. Each callback
 * runs its body inside guard, which turns a C++ throw into a JavaScript exception, and begins with
 * receive, which reads the arguments and finds the wrapped encoder. Text is copied out as UTF-8
 * and encoded, and the ranks go back as numbers, as an array of token strings or as an iterator
 * that makes each string on demand.
 */
#include "src/classes/core_bpe.h"

#include <iterator>
#include <string>
#include <utility>

#include "src/classes/token_iterator.h"
#include "src/convert.h"
#include "src/error.h"

namespace brasswick::js {
namespace {

constexpr const char* kUnwrapFailed =
    "Failed to unwrap exclusive reference of `CoreBPE` type from napi value";

// The call and the receiver's encoder, borrowed for this call.
template <std::size_t N>
struct Method {
  Call<N> call;
  const CoreBPE& bpe;
};

// A text that was encoded is not needed while its result is built: that is
// when a large call peaks, so its bytes go first.
void release(std::string& text) { std::string().swap(text); }

// N is the number of arguments the callback reads. The returned bpe refers to the encoder inside
// the receiver, so it must not be kept past the call.
template <std::size_t N>
Method<N> receive(napi_env env, napi_callback_info info) {
  Call<N> call = read_call<N>(env, info);
  const CoreBPE& bpe = unwrap<CoreBPE>(env, call.self, ClassId::CoreBPE, kUnwrapFailed);
  return {call, bpe};
}

napi_value decode(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<1>(env, info);
    RankList list;
    // ranks may point into list itself (short arrays use its local room), so list has to live as
    // long as ranks is used.
    const std::span<const Rank> ranks = to_ranks(env, call.args[0], list);
    // Straight to the string's units; where that fails, decode says why.
    DecodedUnits units;
    if (decode_units(bpe, ranks, units, kMaxStringLength)) {
      // from_units returns null when the text's UTF-8 size exceeds kMaxStringLength; the path
      // below then measures it in UTF-16 units and may still succeed.
      if (napi_value text = from_units(env, units)) return text;
    }
    return from_text(env, take(bpe.decode(ranks)));
  });
}

napi_value encode(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<2>(env, info);
    std::string text = to_text(env, call.args[0]);
    std::vector<std::string> special = to_list<std::string>(env, call.args[1], to_text);
    AllowedSet allowed(std::make_move_iterator(special.begin()),
                       std::make_move_iterator(special.end()));
    EncodeResult encoded = take(bpe.encode(text, allowed));
    // Taken before release empties text, because from_ranks weighs the ranks against it. For
    // 100,000 ranks from 400,000 bytes, 24 * 100,000 = 2.4 M stays under 11 * 400,000 = 4.4 M, so
    // the list is not packed; with a size of 0 it would be.
    const std::size_t bytes = text.size();
    release(text);
    napi_value result = new_array(env, 2);
    set_element(env, result, 0, from_ranks(env, std::move(encoded.ranks), bytes));
    set_element(env, result, 1,
                from_u32(env, static_cast<std::uint32_t>(encoded.last_piece_token_count)));
    return result;
  });
}

napi_value encode_ordinary(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<1>(env, info);
    std::string text = to_text(env, call.args[0]);
    // Encoding with no special token allowed is encode_ordinary, and to_text
    // writes valid UTF-8 (V8 and its own conversion make lone surrogates
    // U+FFFD), so the text is not checked again.
    static const AllowedSet kNone;
    EncodeControl control;
    control.known_valid = true;
    std::vector<Rank> ranks = std::move(take(bpe.encode(text, kNone, control)).ranks);
    const std::size_t bytes = text.size();
    release(text);
    return from_ranks(env, std::move(ranks), bytes);
  });
}

napi_value encode_with_special_tokens(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<1>(env, info);
    std::string text = to_text(env, call.args[0]);
    std::vector<Rank> ranks = take(bpe.encode_with_special_tokens(text));
    const std::size_t bytes = text.size();
    release(text);
    return from_ranks(env, std::move(ranks), bytes);
  });
}

napi_value special_tokens(napi_env env, napi_callback_info info) {
  return guard(env,
               [&] { return from_texts(env, take(receive<0>(env, info).bpe.special_tokens())); });
}

napi_value split_by_token(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<2>(env, info);
    std::string text = to_text(env, call.args[0]);
    // Read after the text, so when both arguments are bad the text's error is the one reported.
    bool use_special_tokens = to_bool(env, call.args[1]);
    std::vector<Rank> ranks =
        take(use_special_tokens ? bpe.encode_with_special_tokens(text) : bpe.encode_ordinary(text));
    // No byte count is kept here: from_token_texts picks its route by the number of ranks alone,
    // and from 4,096 on it can make each distinct token's string just once.
    release(text);
    return from_token_texts(env, bpe, ranks);
  });
}

napi_value split_by_token_iter(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<2>(env, info);
    std::string text = to_text(env, call.args[0]);
    bool use_special_tokens = to_bool(env, call.args[1]);
    // The iterator takes the ranks and its own copy of the encoder, so it does not depend on the
    // receiver staying alive. Every rank is checked for a text before the iterator exists, so an
    // unknown one fails here and not in a later next().
    return new_token_iterator(env, bpe,
                              take(use_special_tokens ? bpe.encode_with_special_tokens(text)
                                                      : bpe.encode_ordinary(text)));
  });
}

// Gives what splitByToken gives with false as its second argument, without reading one.
napi_value split_by_token_ordinary(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<1>(env, info);
    std::string text = to_text(env, call.args[0]);
    std::vector<Rank> ranks = take(bpe.encode_ordinary(text));
    release(text);
    return from_token_texts(env, bpe, ranks);
  });
}

napi_value split_by_token_ordinary_iter(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    auto [call, bpe] = receive<1>(env, info);
    std::string text = to_text(env, call.args[0]);
    return new_token_iterator(env, bpe, take(bpe.encode_ordinary(text)));
  });
}

}  // namespace

std::vector<MethodDescriptor> core_bpe_methods() {
  // The same attributes an ordinary assignment gives, so scripts can replace, enumerate or delete
  // the methods.
  constexpr std::uint32_t kMethod = napi_writable | napi_enumerable | napi_configurable;
  return {
      {"decode", decode, kMethod},
      {"encode", encode, kMethod},
      {"encodeOrdinary", encode_ordinary, kMethod},
      {"encodeWithSpecialTokens", encode_with_special_tokens, kMethod},
      {"specialTokens", special_tokens, kMethod},
      {"splitByToken", split_by_token, kMethod},
      {"splitByTokenIter", split_by_token_iter, kMethod},
      {"splitByTokenOrdinary", split_by_token_ordinary, kMethod},
      {"splitByTokenOrdinaryIter", split_by_token_ordinary_iter, kMethod},
  };
}

napi_value new_core_bpe(napi_env env, CoreBPE bpe) {
  return create_instance(env, ClassId::CoreBPE, std::move(bpe));
}

}  // namespace brasswick::js
