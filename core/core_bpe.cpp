#include "core/core_bpe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "core/merge.h"
#include "core/pieces.h"
#include "core/tables.h"
#include "core/utf8.h"

namespace brasswick {

namespace {

constexpr std::string_view kMissingByte = kMissingByteText;
constexpr std::string_view kBadMatch = kBadMatchText;
constexpr std::string_view kNoTables = kNoTablesText;

Error invalid_text(const Utf8Error& error) {
  return Error{std::string(kInvalidTextPrefix) + utf8_error_text(error), ErrorKind::InvalidUtf8};
}

std::string escape_special(std::string_view text) {
  static constexpr std::string_view kMeta = "#$()*+.?[\\]^{|}";
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

using Specials = std::vector<std::pair<std::string_view, Rank>>;

// What the piece loop does with the ranks of a piece: keep them all (encode),
// or only add them up against a limit (count), dropping them as it goes.
struct Tally {
  const bool keep;
  const EncodeControl& control;
  std::size_t counted = 0;  // counting only: ranks of the pieces dropped so far
  unsigned pieces = 0;
  std::size_t base = 0;  // offset of the current segment in the text
  bool stopped = false;  // counting only: past the limit at a decisive piece

  // Counting: whether the count stops at a piece or special token that ends here.
  bool stops_at(std::size_t end) {
    if (counted > control.limit && base + end <= control.decisive_end) stopped = true;
    return stopped;
  }
};

constexpr unsigned kCancelCheckPieces = 256;

// The rank list of a long segment grows by estimates instead of doubling:
// when it is nearly full, room for the rest of the segment at the rate of
// ranks per byte so far, and a sixteenth of the whole more. Doubled, it is
// copied onto fresh pages at every step and ends with up to half its room
// spare, which trim() copies away once more. An estimate looks no further
// ahead than eight times the bytes it was taken from, so text whose first
// part is far denser in ranks than the rest reserves at most that much too
// early. The margin is of the whole list, not of the rest alone: near the
// end the rest is small, and a margin of a sixteenth of it fell short again
// and again, each time copying the whole list onto fresh pages (five times
// in the last 2 % of 1 MB of Arabic and Devanagari text).
constexpr std::size_t kSizingRanks = std::size_t{1} << 14;

// Out of line: it runs once in thousands of pieces, and inlined into the
// piece loop it cost every piece instructions (callgrind).
[[gnu::noinline]] void grow_for_rest(std::vector<Rank>& out, std::size_t ranks_here,
                                     std::size_t end, std::size_t segment_size) {
  if (end >= segment_size) return;
  const double per_byte = static_cast<double>(ranks_here) / static_cast<double>(end);
  const std::size_t ahead = std::min(segment_size - end, end * 8);
  const auto rest = static_cast<std::size_t>(per_byte * static_cast<double>(ahead));
  const std::size_t want = out.size() + rest + (out.size() + rest) / 16 + 64;
  if (want > out.capacity()) out.reserve(want);
}

// A text of n bytes has at most n ranks: room for that many, up to this, at
// once, instead of lists of 1, 2, 4... each copied to the next (a short call
// such as 'hello world' paid two allocations and a copy for its two ranks).
constexpr std::size_t kFirstRanks = 64;

Error cancelled() { return Error{"Cancelled", ErrorKind::Cancelled}; }

bool cancel_requested(const EncodeControl& control) {
  return control.cancel != nullptr &&
         std::atomic_ref<std::int32_t>(*control.cancel).load(std::memory_order_relaxed) != 0;
}

// The piece loop over one ordinary segment: appends the ranks of every piece
// (or, counting, adds them to tally.counted and stops past the limit) and
// returns how many ranks the last piece gave.
template <bool kKeep>
Result<std::size_t> encode_segment(const CoreBPE::Tables& tables, std::string_view text,
                                   MergeScratch& scratch, std::vector<Rank>& out, Tally& tally) {
  std::size_t count = 0;  // counting: the ranks of the last piece
  bool cancel = false;
  // Read once: most calls have no flag, and then a piece need not be counted.
  const bool cancellable = tally.control.cancel != nullptr;
  const std::size_t first = out.size();
  std::size_t last = first;  // keeping: where the last piece's ranks begin
  if (kKeep && out.capacity() == 0) out.reserve(std::min(text.size(), kFirstRanks));
  // The size from which the list's room is looked at: below it, the room is
  // known to be enough (it only grows). One compare a piece, not two.
  std::size_t watch = first + kSizingRanks;
  Result<std::size_t> walked = encode_pieces<kKeep>(
      tables, text, 0, scratch, out, [&](std::size_t, std::size_t end, std::size_t given) {
        if constexpr (kKeep) {
          last = given;
          if (out.size() >= watch) [[unlikely]] {
            if (out.capacity() - out.size() < 64)
              grow_for_rest(out, out.size() - first, end, text.size());
            watch = std::max(watch, out.capacity() - 64);
          }
        }
        if constexpr (!kKeep) {
          count = given;
          tally.counted += count;
          if (tally.stops_at(end)) return false;
        }
        if (cancellable && ++tally.pieces % kCancelCheckPieces == 0 &&
            cancel_requested(tally.control)) {
          cancel = true;
          return false;
        }
        return true;
      });
  if (!walked) return walked.take_error();
  if (cancel) return cancelled();
  return kKeep ? out.size() - last : count;
}

// encode() once the accepted special tokens are known; counting leaves
// result.ranks empty and puts the total in tally.counted.
template <bool kKeep>
Result<EncodeResult> encode_with(const CoreBPE::Tables& tables, std::string_view text,
                                 const Specials& accepted, Tally& tally) {
  if (!tally.control.known_valid) {
    if (const std::optional<Utf8Error> error = check_utf8(text)) return invalid_text(*error);
  }
  if (cancel_requested(tally.control)) return cancelled();
  EncodeResult result;
  MergeScratch scratch;
  if (accepted.empty() || !tables.special_regex) {
    // No match could be accepted, so the whole text is one segment.
    Result<std::size_t> count = encode_segment<kKeep>(tables, text, scratch, result.ranks, tally);
    if (!count) return count.take_error();
    result.last_piece_token_count = count.value();
    return result;
  }
  // With every special token accepted (o200k_harmony has over a thousand),
  // a match's rank comes from the hash map instead of a scan of the list.
  const bool all_accepted = accepted.size() == tables.specials.size();
  std::size_t start = 0;
  for (;;) {
    std::optional<Match> special;
    std::optional<Rank> special_rank;
    for (std::size_t from = start; from <= text.size();) {
      Result<std::optional<Match>> found = tables.special_regex->find(text, from);
      if (!found) return found.take_error();
      if (!found.value()) break;
      const Match match = *found.value();
      if (match.start < from || match.end <= match.start || match.end > text.size()) {
        return Error{std::string(kBadMatch)};
      }
      const std::string_view matched = text.substr(match.start, match.end - match.start);
      if (all_accepted) {
        const auto it = tables.special_encoder.find(std::string(matched));
        if (it != tables.special_encoder.end()) special_rank = it->second;
      } else {
        for (const auto& [key, rank] : accepted) {
          if (key == matched) special_rank = rank;
        }
      }
      if (special_rank) {
        special = match;
        break;
      }
      // The rejected text is not skipped: a later match may start inside it.
      // Stepping one whole character keeps the search on a boundary.
      from = match.start + char_length_at(text, match.start);
    }
    const std::size_t end = special ? special->start : text.size();
    tally.base = start;
    Result<std::size_t> count = encode_segment<kKeep>(tables, text.substr(start, end - start),
                                                      scratch, result.ranks, tally);
    if (!count) return count.take_error();
    result.last_piece_token_count = count.value();
    if (!special || tally.stopped) return result;
    if constexpr (kKeep) {
      result.ranks.push_back(*special_rank);
    } else {
      ++tally.counted;
      tally.base = 0;
      if (tally.stops_at(special->end)) return result;
    }
    start = special->end;
  }
}

Specials accepted_of(const CoreBPE::Tables& tables, const AllowedSet& allowed) {
  Specials accepted;
  if (&allowed == &tables.every_special) return {tables.specials.begin(), tables.specials.end()};
  if (!allowed.empty()) {
    for (const auto& [key, rank] : tables.specials) {
      if (allowed.count(key) != 0) accepted.emplace_back(key, rank);
    }
  }
  return accepted;
}

}  // namespace

namespace {

// Tables over `ordinary` with these special tokens: their pattern and decoder.
Result<std::shared_ptr<const CoreBPE::Tables>> attach_specials(
    std::shared_ptr<const CoreBPE::Tables::Ordinary> ordinary, SpecialEncoderMap special_encoder) {
  // An empty key would match the empty text everywhere and could never be
  // found as an occurrence; it stays out of the pattern.
  std::string special_pattern;
  std::vector<std::pair<std::string, Rank>> specials;
  for (const auto& [text, rank] : special_encoder) {
    if (text.empty()) continue;
    if (!special_pattern.empty()) special_pattern.push_back('|');
    special_pattern += escape_special(text);
    specials.emplace_back(text, rank);
  }
  std::optional<Regex> special_regex;
  if (!specials.empty()) {
    Result<Regex> compiled = Regex::compile(special_pattern);
    if (!compiled) return compiled.take_error();
    special_regex.emplace(std::move(compiled).value());
  }
  auto tables = std::make_shared<CoreBPE::Tables>(std::move(ordinary), std::move(special_encoder),
                                                  std::move(special_regex));
  tables->specials = std::move(specials);
  for (const auto& [text, rank] : tables->specials) tables->every_special.insert(text);
  tables->special_decoder.reserve(tables->special_encoder.size());
  for (const auto& [text, rank] : tables->special_encoder) {
    tables->special_decoder.insert_or_assign(rank, text);
  }
  return std::shared_ptr<const CoreBPE::Tables>(std::move(tables));
}

}  // namespace

Result<std::shared_ptr<const CoreBPE::Tables>> CoreBPE::build_tables(
    EncoderMap encoder, SpecialEncoderMap special_encoder, std::string_view pattern) {
  return guarded<std::shared_ptr<const Tables>>([&]() -> Result<std::shared_ptr<const Tables>> {
    if (encoder.failed()) return out_of_memory();
    Result<Regex> split = Regex::compile(pattern);
    if (!split) return split.take_error();
    Result<TokenTables> tokens = TokenTables::build(std::move(encoder));
    if (!tokens) return tokens.take_error();
    auto ordinary =
        std::make_shared<Tables::Ordinary>(std::move(tokens).value(), std::move(split).value());
    return attach_specials(std::move(ordinary), std::move(special_encoder));
  });
}

Result<std::shared_ptr<const CoreBPE::Tables>> CoreBPE::build_tables(
    TokenTables tokens, SpecialEncoderMap special_encoder, std::string_view pattern) {
  return guarded<std::shared_ptr<const Tables>>([&]() -> Result<std::shared_ptr<const Tables>> {
    Result<Regex> split = Regex::compile(pattern);
    if (!split) return split.take_error();
    auto ordinary = std::make_shared<Tables::Ordinary>(std::move(tokens), std::move(split).value());
    return attach_specials(std::move(ordinary), std::move(special_encoder));
  });
}

Result<std::shared_ptr<const CoreBPE::Tables>> CoreBPE::with_special_tokens(
    const std::shared_ptr<const Tables>& base, SpecialEncoderMap special_encoder) {
  if (!base) return Error{std::string(kNoTables)};
  return guarded<std::shared_ptr<const Tables>>([&]() -> Result<std::shared_ptr<const Tables>> {
    return attach_specials(base->ordinary, std::move(special_encoder));
  });
}

Result<CoreBPE> CoreBPE::create(EncoderMap encoder, SpecialEncoderMap special_encoder,
                                std::string_view pattern) {
  Result<std::shared_ptr<const Tables>> tables =
      build_tables(std::move(encoder), std::move(special_encoder), pattern);
  if (!tables) return tables.take_error();
  return CoreBPE(std::move(tables).value());
}

CoreBPE::CoreBPE(std::shared_ptr<const Tables> tables) : tables_(std::move(tables)) {}

namespace {

// A long rank list grown by doubling may hold twice what it needs; the
// caller builds its own copy of it next, so the slack goes before that.
void trim(std::vector<Rank>& ranks) {
  constexpr std::size_t kTrimmed = std::size_t{1} << 16;
  if (ranks.size() >= kTrimmed && ranks.capacity() - ranks.size() > ranks.size() / 8)
    ranks.shrink_to_fit();
}

}  // namespace

Result<std::vector<Rank>> CoreBPE::encode_ordinary(std::string_view text) const {
  if (!tables_) return Error{std::string(kNoTables)};
  return guarded<std::vector<Rank>>([&]() -> Result<std::vector<Rank>> {
    if (const std::optional<Utf8Error> error = check_utf8(text)) return invalid_text(*error);
    std::vector<Rank> ranks;
    MergeScratch scratch;
    const EncodeControl control;
    Tally tally{true, control};
    Result<std::size_t> count = encode_segment<true>(*tables_, text, scratch, ranks, tally);
    if (!count) return count.take_error();
    trim(ranks);
    return ranks;
  });
}

Result<EncodeResult> CoreBPE::encode(std::string_view text, const AllowedSet& allowed) const {
  return encode(text, allowed, EncodeControl{});
}

Result<EncodeResult> CoreBPE::encode(std::string_view text, const AllowedSet& allowed,
                                     const EncodeControl& control) const {
  if (!tables_) return Error{std::string(kNoTables)};
  return guarded<EncodeResult>([&]() -> Result<EncodeResult> {
    Tally tally{true, control};
    Result<EncodeResult> result =
        encode_with<true>(*tables_, text, accepted_of(*tables_, allowed), tally);
    if (result) trim(result.value().ranks);
    return result;
  });
}

Result<std::size_t> CoreBPE::count(std::string_view text, const AllowedSet& allowed,
                                   const EncodeControl& control) const {
  Result<CountResult> result = count_to_limit(text, allowed, control);
  if (!result) return result.take_error();
  return result.value().count;
}

Result<CountResult> CoreBPE::count_to_limit(std::string_view text, const AllowedSet& allowed,
                                            const EncodeControl& control) const {
  if (!tables_) return Error{std::string(kNoTables)};
  return guarded<CountResult>([&]() -> Result<CountResult> {
    Tally tally{false, control};
    Result<EncodeResult> result =
        encode_with<false>(*tables_, text, accepted_of(*tables_, allowed), tally);
    if (!result) return result.take_error();
    return CountResult{tally.counted, tally.stopped};
  });
}

Result<std::vector<Rank>> CoreBPE::encode_with_special_tokens(std::string_view text) const {
  if (!tables_) return Error{std::string(kNoTables)};
  return guarded<std::vector<Rank>>([&]() -> Result<std::vector<Rank>> {
    Specials accepted(tables_->specials.begin(), tables_->specials.end());
    const EncodeControl control;
    Tally tally{true, control};
    Result<EncodeResult> result = encode_with<true>(*tables_, text, accepted, tally);
    if (!result) return result.take_error();
    trim(result.value().ranks);
    return std::move(result.value().ranks);
  });
}

Error unknown_token_error(Rank rank) {
  return Error{"Invalid token for decoding: " + std::to_string(rank), ErrorKind::UnknownToken};
}

const AllowedSet* CoreBPE::every_special_token() const {
  return tables_ ? &tables_->every_special : nullptr;
}

Result<std::vector<std::string>> CoreBPE::special_tokens() const {
  if (!tables_) return Error{std::string(kNoTables)};
  return guarded<std::vector<std::string>>([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> texts;
    texts.reserve(tables_->special_encoder.size());
    for (const auto& entry : tables_->special_encoder) texts.push_back(entry.first);
    return texts;
  });
}

Result<std::string> CoreBPE::decode_bytes(std::span<const Rank> ranks) const {
  if (!tables_) return Error{std::string(kNoTables)};
  return guarded<std::string>([&]() -> Result<std::string> {
    const Tables& tables = *tables_;
    // First pass: every rank known (the first unknown one is the error) and
    // the exact size, so the text is allocated once.
    std::size_t total = 0;
    for (const Rank rank : ranks) {
      const std::optional<std::string_view> token = tables.token_bytes(rank);
      if (!token) return unknown_token_error(rank);
      total += token->size();
    }
    // Second pass: ordinary tokens of up to 16 bytes (nearly all) are copied
    // as one fixed 16-byte block; the decoder's byte store is padded so the
    // read stays inside it, and the slack at the end of the text absorbs the
    // overshoot of the last copy.
    std::string bytes(total + Tables::kCopyPad, '\0');
    char* out = bytes.data();
    const char* store = tables.decoder_bytes.data();
    for (const Rank rank : ranks) {
      if (rank < tables.dense_decoder.size() &&
          tables.dense_decoder[rank].size <= Tables::kCopyPad) {
        const Tables::TokenRef ref = tables.dense_decoder[rank];
        std::memcpy(out, store + ref.offset, Tables::kCopyPad);
        out += ref.size;
      } else {
        const std::string_view token = *tables.token_bytes(rank);
        std::memcpy(out, token.data(), token.size());
        out += token.size();
      }
    }
    bytes.resize(total);
    return bytes;
  });
}

Result<std::string> CoreBPE::decode(std::span<const Rank> ranks) const {
  Result<std::string> bytes = decode_bytes(ranks);
  if (!bytes) return bytes;
  if (const std::optional<Utf8Error> error = check_utf8(bytes.value())) {
    return guarded<std::string>([&]() -> Result<std::string> {
      return Error{"Unable to decode into a valid UTF-8 string: " + utf8_error_text(*error),
                   ErrorKind::InvalidUtf8};
    });
  }
  return bytes;
}

Result<std::string> CoreBPE::token_string(Rank rank) const {
  if (!tables_) return Error{std::string(kNoTables)};
  const Tables& tables = *tables_;
  return guarded<std::string>([&]() -> Result<std::string> {
    // Tokens that are whole characters on their own need no check.
    if (rank < tables.dense_is_text.size() && tables.dense_is_text[rank]) {
      return std::string(tables.key_at(tables.dense_decoder[rank]));
    }
    const std::optional<std::string_view> token = tables.token_bytes(rank);
    if (!token) return unknown_token_error(rank);
    std::string text;
    append_lossy_utf8(*token, text);
    return text;
  });
}

Result<std::vector<std::string>> CoreBPE::split_by_token(std::string_view text,
                                                         bool use_special_tokens) const {
  Result<std::vector<Rank>> ranks =
      use_special_tokens ? encode_with_special_tokens(text) : encode_ordinary(text);
  if (!ranks) return ranks.take_error();
  return guarded<std::vector<std::string>>([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> texts;
    texts.reserve(ranks.value().size());
    for (const Rank rank : ranks.value()) {
      Result<std::string> piece = token_string(rank);
      if (!piece) return piece.take_error();
      texts.push_back(std::move(piece).value());
    }
    return texts;
  });
}

namespace detail {

std::optional<SpecialFound> scan_specials(const CoreBPE::Tables& tables, std::string_view text,
                                          bool (*visit)(void* context, std::string_view token),
                                          void* context) {
  if (tables.specials.empty()) return std::nullopt;
  // Every special token of the catalogue starts with '<': the search is then
  // memchr for the first byte and a comparison at each one found.
  const char first = tables.specials.front().first.front();
  bool one_first_byte = true;
  for (const auto& [key, rank] : tables.specials)
    one_first_byte = one_first_byte && key.front() == first;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t at = 0;
    if (one_first_byte) {
      const void* found = std::memchr(text.data() + from, first, text.size() - from);
      if (found == nullptr) return std::nullopt;
      at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    } else {
      if (!tables.special_regex) return std::nullopt;
      Result<std::optional<Match>> found = tables.special_regex->find(text, from);
      if (!found || !found.value()) return std::nullopt;
      at = found.value()->start;
      if (at < from || at >= text.size()) return std::nullopt;
    }
    // Every token that starts here is offered, the longest first, so the
    // answer does not hang on the order of the alternatives.
    const std::string_view rest = text.substr(at);
    std::optional<std::string_view> chosen;
    for (const auto& [key, rank] : tables.specials) {
      if (rest.starts_with(key) && (!chosen || key.size() > chosen->size()) && visit(context, key))
        chosen = key;
    }
    if (chosen) return SpecialFound{at, *chosen};
    from = at + 1;
  }
  return std::nullopt;
}

}  // namespace detail

Result<std::vector<Rank>> byte_pair_encode(std::string_view piece, const EncoderMap& encoder) {
  return guarded<std::vector<Rank>>([&]() -> Result<std::vector<Rank>> {
    std::vector<Rank> ranks;
    if (piece.size() == 1) {
      const std::optional<Rank> rank = encoder.find(piece);
      if (!rank) return Error{std::string(kMissingByte)};
      ranks.push_back(*rank);
      return ranks;
    }
    if (piece.empty()) return ranks;
    MergeScratch scratch;
    if (!merge_piece(piece, encoder, scratch, ranks)) return Error{std::string(kMissingByte)};
    return ranks;
  });
}

}  // namespace brasswick
