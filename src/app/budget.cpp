// truncate, chunks, offsets: text by token budget, with UTF-16 offsets.
#include "core/budget.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/tables.h"
#include "core/utf8.h"
#include "src/app/face.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

// A count the JavaScript side has checked already: a non-negative integer.
std::size_t read_size(napi_env env, napi_value value) {
  double number = 0;
  check(napi_get_value_double(env, value, &number), "Failed to read a number");
  if (!(number >= 0)) throw_range_error("A count must be a non-negative integer");
  return number >= 9007199254740992.0 ? SIZE_MAX : static_cast<std::size_t>(number);
}

napi_value to_uint32_array(napi_env env, const std::vector<std::uint32_t>& values) {
  return app::to_uint32_array(env, std::vector<Rank>(values.begin(), values.end()));
}

// truncate(encoding, text, whole, maxTokens, allowedSpecial, disallowedSpecial)
//   -> UTF-16 length of the prefix, or -1 when `text` is the start of a longer
//      text that ended too soon to decide
napi_value truncate(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const Text text = read_text(env, call.args[1], false, false, "text");
    const bool whole = read_flag(env, call.args[2]);
    const std::size_t max_tokens = read_size(env, call.args[3]);
    const SpecialPolicy policy = read_policy(env, bpe, call.args[4], call.args[5]);
    const PrefixCut cut =
        take_value(cut_prefix(bpe, text.view(), policy.allowed_set(), max_tokens, whole));
    if (!cut.complete) return to_number(env, -1);
    // A refused special token is an error when its text begins inside the
    // prefix handed back; what follows the prefix is not looked at.
    std::size_t longest = 0;
    for (const auto& [token, rank] : bpe.tables()->specials)
      longest = std::max(longest, token.size());
    Text region;
    region.borrowed = text.view().substr(0, cut.bytes + (longest == 0 ? 0 : longest - 1));
    if (const auto found = bpe.find_special(
            region.view(), [&](std::string_view token) { return policy.refuses(token); });
        found && found->offset < cut.bytes) {
      throw disallowed_special(*found, region);
    }
    return to_number(env, static_cast<double>(utf16_length(text.view().substr(0, cut.bytes))));
  });
}

// chunks(encoding, text, maxTokens, overlap, allowedSpecial, disallowedSpecial)
//   -> Uint32Array of (start, end, tokens) per chunk, offsets in UTF-16 units
napi_value chunks(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const Text text = read_text(env, call.args[1], false, false, "text");
    const std::size_t max_tokens = read_size(env, call.args[2]);
    const std::size_t overlap = read_size(env, call.args[3]);
    const SpecialPolicy policy = read_policy(env, bpe, call.args[4], call.args[5]);
    check_specials(bpe, text, policy);
    const std::vector<ChunkSpan> spans =
        take_value(chunk_spans(bpe, text.view(), policy.allowed_set(), max_tokens, overlap));
    // Starts and ends each ascend, so each converts in one pass over the text.
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> ends;
    starts.reserve(spans.size());
    ends.reserve(spans.size());
    for (const ChunkSpan& span : spans) {
      starts.push_back(static_cast<std::uint32_t>(span.start));
      ends.push_back(static_cast<std::uint32_t>(span.end));
    }
    to_utf16_indices(text.view(), ends);
    if (overlap == 0) {
      // Consecutive: each chunk starts where the one before ends.
      for (std::size_t i = 1; i < starts.size(); ++i) starts[i] = ends[i - 1];
    } else {
      to_utf16_indices(text.view(), starts);
    }
    std::vector<std::uint32_t> flat;
    flat.reserve(spans.size() * 3);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      flat.push_back(starts[i]);
      flat.push_back(ends[i]);
      flat.push_back(static_cast<std::uint32_t>(spans[i].tokens));
    }
    return to_uint32_array(env, flat);
  });
}

// offsets(encoding, text, allowedSpecial, disallowedSpecial)
//   -> [tokens: Uint32Array, starts: Uint32Array of UTF-16 indices]
napi_value offsets(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<4> call = read_call<4>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const Text text = read_text(env, call.args[1], false, false, "text");
    const SpecialPolicy policy = read_policy(env, bpe, call.args[2], call.args[3]);
    check_specials(bpe, text, policy);
    TokenSpans spans = take_value(encode_spans(bpe, text.view(), policy.allowed_set()));
    // The ends become the starts in place: token i starts where i - 1 ends.
    std::vector<std::uint32_t>& starts = spans.ends;
    if (!starts.empty()) {
      starts.pop_back();
      starts.insert(starts.begin(), 0);
    }
    to_utf16_indices(text.view(), starts);
    napi_value result = new_array(env, 2);
    set_element(env, result, 0, app::to_uint32_array(env, std::move(spans.ranks)));
    set_element(env, result, 1, to_uint32_array(env, starts));
    return result;
  });
}

}  // namespace

BRASSWICK_FACE_FUNCTION("truncate", truncate);
BRASSWICK_FACE_FUNCTION("chunks", chunks);
BRASSWICK_FACE_FUNCTION("offsets", offsets);

}  // namespace brasswick::js::app
