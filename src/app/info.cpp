// What an encoding is: its name, special tokens and the size of its vocabulary.
#include <algorithm>

#include "core/tables.h"
#include "encodings/catalogue.h"
#include "src/app/face.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

// encodingNames() -> string[], in encoding-number order
napi_value encoding_names(napi_env env, napi_callback_info) {
  return face_guard(env, [&] {
    const auto list = named_encodings();
    napi_value names = new_array(env, list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
      set_element(env, names, static_cast<std::uint32_t>(index), from_text(env, list[index].name));
    }
    return names;
  });
}

// describe(encoding) -> { specialTokens: [text, rank][], vocabularySize, maxTokenValue }
napi_value describe(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    const CoreBPE::Tables& tables = *encoder_at(env, call.args[0]).tables();
    std::vector<std::pair<std::string, Rank>> specials(tables.special_encoder.begin(),
                                                       tables.special_encoder.end());
    std::sort(specials.begin(), specials.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    // The largest ordinary rank from the decoder, whose dense array ends at
    // it: walking the encoder would bring every page of its table in (6 MB
    // resident for o200k_base, for the life of the process).
    Rank max_rank = 0;
    const TokenTables& tokens = tables.tokens;
    std::size_t dense = tokens.dense_decoder.size();
    while (dense > 0 && tokens.dense_decoder[dense - 1].size == TokenTables::kAbsent.size) --dense;
    if (dense > 0) max_rank = static_cast<Rank>(dense - 1);
    for (const auto& [rank, ref] : tokens.sparse_decoder) max_rank = std::max(max_rank, rank);
    napi_value list = new_array(env, specials.size());
    for (std::size_t index = 0; index < specials.size(); ++index) {
      max_rank = std::max(max_rank, specials[index].second);
      napi_value pair = new_array(env, 2);
      set_element(env, pair, 0, from_text(env, specials[index].first));
      set_element(env, pair, 1, from_u32(env, specials[index].second));
      set_element(env, list, static_cast<std::uint32_t>(index), pair);
    }
    napi_value result = nullptr;
    check(napi_create_object(env, &result), "Failed to create an object");
    check(napi_set_named_property(env, result, "specialTokens", list),
          "Failed to describe the encoding");
    check(napi_set_named_property(
              env, result, "vocabularySize",
              to_number(env, static_cast<double>(tables.encoder.size() + specials.size()))),
          "Failed to describe the encoding");
    check(napi_set_named_property(env, result, "maxTokenValue", from_u32(env, max_rank)),
          "Failed to describe the encoding");
    return result;
  });
}

}  // namespace

BRASSWICK_FACE_FUNCTION("encodingNames", encoding_names);
BRASSWICK_FACE_FUNCTION("describe", describe);

}  // namespace brasswick::js::app
