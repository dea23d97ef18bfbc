// encode, count: text to ranks on the calling thread.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/tables.h"
#include "core/utf8.h"
#include "src/app/face.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

// encode(encoding, text, lossy, allowedSpecial, disallowedSpecial) -> Uint32Array
napi_value encode(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<5> call = read_call<5>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const Text text = read_text_once(env, call.args[1], read_flag(env, call.args[2]), "text");
    const SpecialPolicy policy = read_policy(env, bpe, call.args[3], call.args[4]);
    check_specials(bpe, text, policy);
    EncodeControl control;
    control.known_valid = text.known_valid;
    EncodeResult result = take_value(bpe.encode(text.view(), policy.allowed_set(), control));
    return to_uint32_array(env, std::move(result.ranks));
  });
}

// count(encoding, text, lossy, allowedSpecial, disallowedSpecial, limit?) -> number;
// past a limit the number is some count above it.
napi_value count(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const Text text = read_text_once(env, call.args[1], read_flag(env, call.args[2]), "text");
    const SpecialPolicy policy = read_policy(env, bpe, call.args[3], call.args[4]);
    EncodeControl control;
    control.known_valid = text.known_valid;
    napi_valuetype type = napi_undefined;
    check(napi_typeof(env, call.args[5], &type), "Failed to read the type of a value");
    if (type == napi_number) {
      double limit = 0;
      check(napi_get_value_double(env, call.args[5], &limit), "Failed to read the limit");
      if (!(limit >= 0)) throw_range_error("The \"limit\" argument must be a non-negative integer");
      if (limit < 9007199254740992.0) control.limit = static_cast<std::size_t>(limit);
    }
    check_specials(bpe, text, policy);
    return to_number(env, static_cast<double>(
                              take_value(bpe.count(text.view(), policy.allowed_set(), control))));
  });
}

// How far before the end of a prefix its pieces may differ from the whole
// text's: a piece looks at most a few characters past its end, and a special
// token cut in two reads as ordinary text.
std::size_t cut_margin(const CoreBPE& bpe) {
  std::size_t longest = 0;
  for (const auto& [token, rank] : bpe.tables()->specials)
    longest = std::max(longest, token.size());
  return 256 + longest;
}

// Counts `text` against the limit; past_limit is decisive, unless the text is
// a prefix, where only pieces ending `margin` before its end decide.
CountResult count_prefix(const CoreBPE& bpe, const Text& text, const SpecialPolicy& policy,
                         std::size_t limit, std::optional<std::size_t> margin) {
  check_specials(bpe, text, policy);
  EncodeControl control;
  control.limit = limit;
  control.known_valid = text.known_valid;
  if (margin)
    control.decisive_end = text.view().size() > *margin ? text.view().size() - *margin : 0;
  return take_value(bpe.count_to_limit(text.view(), policy.allowed_set(), control));
}

// isWithin(encoding, text, lossy, allowedSpecial, disallowedSpecial, limit) -> count, or -1 past
// the limit.
//
// A text far longer than the limit can need is not read whole: a prefix is
// counted first (for a string, only the prefix is converted), and a prefix
// four times as long each time it does not decide.
napi_value is_within(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const bool lossy = read_flag(env, call.args[2]);
    const SpecialPolicy policy = read_policy(env, bpe, call.args[3], call.args[4]);
    double limit_number = -1;
    if (napi_get_value_double(env, call.args[5], &limit_number) != napi_ok ||
        !(limit_number >= 0) || limit_number > 9007199254740991.0) {
      throw_range_error("The \"limit\" argument must be a non-negative integer");
    }
    const auto limit = static_cast<std::size_t>(limit_number);
    const std::size_t margin = cut_margin(bpe);
    const auto answer = [&](const CountResult& result) {
      return to_number(env, result.count <= limit ? static_cast<double>(result.count) : -1.0);
    };
    // Ranks are at least a byte each, so a prefix of a few bytes per allowed
    // rank usually decides.
    std::size_t want =
        limit < (SIZE_MAX - margin - 4096) / 16 ? 8 * (limit + 1) + margin + 4096 : SIZE_MAX;

    napi_valuetype type = napi_undefined;
    check(napi_typeof(env, call.args[1], &type), "Failed to read the type of a value");
    if (type == napi_string) {
      std::size_t units = 0;
      check(napi_get_value_string_utf16(env, call.args[1], nullptr, 0, &units),
            "Failed to read a string");
      for (; want / 3 < units; want = want > SIZE_MAX / 4 ? SIZE_MAX : want * 4) {
        Text prefix;
        prefix.owned = true;
        prefix.storage.resize(want);
        std::size_t written = 0;
        check(napi_get_value_string_utf8(env, call.args[1], prefix.storage.data(), want + 1,
                                         &written),
              "Failed to read a string");
        prefix.storage.resize(written);
        if (utf16_length(prefix.storage) == units)
          return answer(count_prefix(bpe, prefix, policy, limit, {}));
        const CountResult result = count_prefix(bpe, prefix, policy, limit, margin);
        if (result.past_limit) return answer(result);
      }
      const Text whole = read_text_once(env, call.args[1], lossy, "text");
      return answer(count_prefix(bpe, whole, policy, limit, {}));
    }

    const Text whole = read_text(env, call.args[1], false, false, "text");
    const std::string_view bytes = whole.view();
    for (; want<bytes.size(); want = want> SIZE_MAX / 4 ? SIZE_MAX : want * 4) {
      // Cut before the lead byte of a character, so that the prefix is valid
      // wherever the whole text is valid that far.
      std::size_t cut = want;
      while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
      Text prefix;
      prefix.bytes = true;
      if (lossy) {
        prefix.owned = true;
        append_lossy_utf8(bytes.substr(0, cut), prefix.storage);
      } else {
        prefix.borrowed = bytes.substr(0, cut);
      }
      const CountResult result = count_prefix(bpe, prefix, policy, limit, margin);
      if (result.past_limit) return answer(result);
    }
    Text all;
    all.bytes = true;
    if (lossy && check_utf8(bytes)) {
      all.owned = true;
      append_lossy_utf8(bytes, all.storage);
    } else {
      all.borrowed = bytes;
    }
    return answer(count_prefix(bpe, all, policy, limit, {}));
  });
}

}  // namespace

BRASSWICK_FACE_FUNCTION("encode", encode);
BRASSWICK_FACE_FUNCTION("isWithin", is_within);
BRASSWICK_FACE_FUNCTION("count", count);

}  // namespace brasswick::js::app
