#include "core/budget.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/merge.h"
#include "core/pieces.h"
#include "core/tables.h"
#include "core/utf8.h"

namespace brasswick {

namespace {

using Tables = CoreBPE::Tables;
using Specials = std::vector<std::pair<std::string_view, Rank>>;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool is_continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Unicode White_Space, which is what `\s` matches in the split patterns.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character that ends just before `at` (valid UTF-8, at > 0).
char32_t char_before(std::string_view text, std::size_t at, std::size_t& length) {
  std::size_t start = at - 1;
  while (start > 0 && is_continuation(text, start)) --start;
  length = at - start;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + start;
  switch (length) {
    case 1: return s[0];
    case 2: return ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    case 3: return ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    default:
      return ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) |
             (s[3] & 0x3Fu);
  }
}

bool white_space_before(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  return at > 0 && is_white_space(char_before(text, at, length));
}

// Start of the run of white space that ends at `at`, looking no further back
// than `floor`.
std::size_t white_space_run_start(std::string_view text, std::size_t floor, std::size_t at) {
  while (at > floor) {
    std::size_t length = 0;
    if (!is_white_space(char_before(text, at, length))) break;
    at -= length;
  }
  return at;
}

// Letters of the scripts that write without spaces, and ASCII letters and
// digits: all \p{L} or \p{N}, so no piece runs on from a line feed into them.
bool starts_line_word(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (c < 0xE0 || c >= 0xF0 || at + 2 >= text.size()) return false;
  std::size_t length = 0;
  const char32_t code = char_before(text, at + 3, length);
  if (length != 3) return false;
  return (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0x3041 && code <= 0x3096) ||
         (code >= 0x30A1 && code <= 0x30FA) || (code >= 0xAC00 && code <= 0xD7A3);
}

// The last place in `text` before which no piece of any split pattern can
// change, whatever follows it (0 when there is none): where a printable ASCII
// character meets a space, or a line feed meets a letter or digit. A piece
// holds a space only as its first character or inside a run of white space,
// and a line feed only inside white space or at the end of a run of
// punctuation; a match ending there looks at most at the next character, and
// no piece begins with a letter or digit run on from a line feed.
std::size_t last_safe_cut(std::string_view text) {
  for (std::size_t at = text.size(); at-- > 1;) {
    if (text[at] == ' ' && text[at - 1] > ' ' && text[at - 1] <= '~') return at;
    if (text[at - 1] == '\n' && starts_line_word(text, at)) return at;
  }
  return 0;
}

Specials accepted_specials(const Tables& tables, const AllowedSet& allowed) {
  Specials accepted;
  if (allowed.empty()) return accepted;
  for (const auto& [key, rank] : tables.specials) {
    if (allowed.count(key) != 0) accepted.emplace_back(key, rank);
  }
  return accepted;
}

struct SpecialAt {
  Match match;
  Rank rank;
};

// The next accepted special token at or after `from`, as encode() finds it.
Result<std::optional<SpecialAt>> next_special(const Tables& tables, std::string_view text,
                                              std::size_t from, const Specials& accepted) {
  if (accepted.empty() || !tables.special_regex) return std::optional<SpecialAt>{};
  while (from <= text.size()) {
    Result<std::optional<Match>> found = tables.special_regex->find(text, from);
    if (!found) return found.take_error();
    if (!found.value()) break;
    const Match match = *found.value();
    if (match.start < from || match.end <= match.start || match.end > text.size()) {
      return Error{std::string(kBadMatchText)};
    }
    const std::string_view matched = text.substr(match.start, match.end - match.start);
    for (const auto& [key, rank] : accepted) {
      if (key == matched) return std::optional<SpecialAt>{SpecialAt{match, rank}};
    }
    // A rejected match is not skipped: a later one may start inside it.
    from = match.start + char_length_at(text, match.start);
  }
  return std::optional<SpecialAt>{};
}

std::size_t token_size(const Tables& tables, Rank rank) {
  if (rank < tables.dense_decoder.size() &&
      tables.dense_decoder[rank].size != Tables::kAbsent.size) {
    return tables.dense_decoder[rank].size;
  }
  const std::optional<std::string_view> bytes = tables.token_bytes(rank);
  return bytes ? bytes->size() : 0;
}

// Encodes `text` into `spans`, segment by segment as encode() does; the
// ranks themselves are kept only when `keep_ranks` (the places are what
// chunks and cuts need). After every piece and special token, `stop(end)`
// may end the walk; true when the walk reached the end of the text.
template <typename Stop>
Result<bool> walk(const Tables& tables, std::string_view text, const Specials& accepted,
                  bool keep_ranks, TokenSpans& spans, MergeScratch& scratch, Stop&& stop) {
  std::vector<Rank> dropped;
  std::vector<Rank>& ranks = keep_ranks ? spans.ranks : dropped;
  std::size_t start = 0;
  for (;;) {
    Result<std::optional<SpecialAt>> special = next_special(tables, text, start, accepted);
    if (!special) return special.take_error();
    const std::size_t end = special.value() ? special.value()->match.start : text.size();
    spans.segments.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
    bool stopped = false;
    Result<std::size_t> walked = encode_pieces(
        tables, text.substr(start, end - start), 0, scratch, ranks,
        [&](std::size_t piece_start, std::size_t piece_end, std::size_t first) {
          if (ranks.size() == first + 1) {  // most pieces are one token
            spans.ends.push_back(static_cast<std::uint32_t>(start + piece_end));
          } else {
            const auto first_token = static_cast<std::uint32_t>(spans.ends.size());
            std::size_t at = start + piece_start;
            for (std::size_t i = first; i < ranks.size(); ++i) {
              at += token_size(tables, ranks[i]);
              spans.ends.push_back(static_cast<std::uint32_t>(at));
            }
            spans.multi.push_back({first_token, static_cast<std::uint32_t>(spans.ends.size())});
          }
          if (!keep_ranks) ranks.clear();
          stopped = stop(start + piece_end);
          return !stopped;
        });
    if (!walked) return walked.take_error();
    if (stopped) return false;
    if (!special.value()) return true;
    const SpecialAt& at = *special.value();
    if (keep_ranks) spans.ranks.push_back(at.rank);
    spans.ends.push_back(static_cast<std::uint32_t>(at.match.end));
    if (stop(at.match.end)) return false;
    start = at.match.end;
  }
}

// Own counts of slices of a text whose encoding is known.
class SliceCounter {
 public:
  SliceCounter(const Tables& tables, std::string_view text, const TokenSpans& spans)
      : tables_(tables), text_(text), spans_(spans) {}

  // Number of the text's tokens that end at or before `at`.
  std::size_t tokens_before(std::size_t at) const {
    return static_cast<std::size_t>(std::upper_bound(spans_.ends.begin(), spans_.ends.end(), at) -
                                    spans_.ends.begin());
  }

  // The own count of text[from, to), both token boundaries of the text. A
  // count above `limit` may stop early and come back as limit + 1. With a
  // `tail_cap`, a slice whose end must be encoded afresh over more than that
  // many bytes also comes back as limit + 1.
  Result<std::size_t> count(std::size_t from, std::size_t to, std::size_t limit,
                            std::size_t tail_cap = kNone) {
    const auto& segments = spans_.segments;
    // The segment holding `from`: the last one that starts at or before it.
    std::size_t k =
        static_cast<std::size_t>(std::upper_bound(segments.begin(), segments.end(), from,
                                                  [](std::size_t at, const TokenSpans::Segment& s) {
                                                    return at < s.start;
                                                  }) -
                                 segments.begin());
    k = k == 0 ? 0 : k - 1;
    std::size_t total = 0;
    for (; k < segments.size() && segments[k].start <= to; ++k) {
      const std::size_t a = std::max<std::size_t>(segments[k].start, from);
      const std::size_t z = std::min<std::size_t>(segments[k].end, to);
      if (a < z) {
        Result<std::size_t> part =
            count_part(segments[k], a, z, limit - std::min(limit, total), tail_cap);
        if (!part) return part;
        total += part.value();
        if (total > limit) return limit + 1;
      }
      // The special token that follows this segment (every segment but the
      // text's last ends at one), when it lies inside.
      if (segments[k].end < text_.size() && segments[k].end >= from) {
        const std::size_t special = tokens_before(segments[k].end);
        if (special < spans_.ends.size() && spans_.ends[special] <= to) ++total;
      }
      if (total > limit) return limit + 1;
    }
    return total;
  }

 private:
  // True when a piece of the text begins at `at` (inside one segment).
  bool piece_starts_at(std::size_t at) const {
    const std::size_t j = tokens_before(at);
    return j < spans_.ends.size() && spans_.start_of(j) == at && spans_.piece_start(j) == at;
  }

  // Where the slice ending at `z` (a token boundary inside `segment`) may
  // resume the text's pieces' ranks until: the text's piece holding the
  // start of the white space that ends the slice, or the piece cut at `z`.
  // A piece of the text that begins before that place is also a piece of the
  // slice: it can change only if its match reached `z` through white space
  // alone, whose look-ahead sees the end of the slice instead of more text.
  // kNone when that place lies before `floor`.
  std::size_t tail_start(const TokenSpans::Segment& segment, std::size_t floor,
                         std::size_t z) const {
    if (z == segment.end) return z;
    const std::size_t w = white_space_run_start(text_, floor, z);
    if (w == z && piece_starts_at(z)) return z;
    const std::size_t holder = tokens_before(w == z ? z - 1 : w);
    const std::size_t piece = spans_.piece_start(holder);
    return piece < floor ? kNone : piece;
  }

  Result<std::size_t> count_part(const TokenSpans::Segment& segment, std::size_t a, std::size_t z,
                                 std::size_t limit, std::size_t tail_cap) {
    if (a == segment.start && z == segment.end) return tokens_before(z) - tokens_before(a);
    const std::size_t floor = tail_cap == kNone || z - a <= tail_cap ? a : z - tail_cap;
    const std::size_t resume = tail_start(segment, floor, z);
    if (tail_cap != kNone && (resume == kNone || z - resume > tail_cap)) return limit + 1;
    const std::string_view slice = text_.substr(a, z - a);
    std::size_t total = 0;
    std::size_t at = a;
    // The head: the slice's own pieces until one ends where a piece of the
    // text begins; from there on they are the text's pieces up to `resume`.
    if (resume == kNone || !piece_starts_at(a)) {
      bool synced = false;
      scratch_ranks_.clear();
      Result<std::size_t> walked = encode_pieces(tables_, slice, 0, scratch_, scratch_ranks_,
                                                 [&](std::size_t, std::size_t end, std::size_t) {
                                                   at = a + end;
                                                   synced = resume != kNone && at <= resume &&
                                                            (at == z || piece_starts_at(at));
                                                   return !synced && scratch_ranks_.size() <= limit;
                                                 });
      if (!walked) return walked.take_error();
      total = scratch_ranks_.size();
      if (!synced) return total;
    }
    total += tokens_before(resume) - tokens_before(at);
    if (resume == z || total > limit) return total;
    scratch_ranks_.clear();
    Result<std::size_t> walked = encode_pieces(tables_, slice, resume - a, scratch_, scratch_ranks_,
                                               [&](std::size_t, std::size_t, std::size_t) {
                                                 return total + scratch_ranks_.size() <= limit;
                                               });
    if (!walked) return walked.take_error();
    return total + scratch_ranks_.size();
  }

  const Tables& tables_;
  std::string_view text_;
  const TokenSpans& spans_;
  MergeScratch scratch_;
  std::vector<Rank> scratch_ranks_;
};

Result<const Tables*> checked(const CoreBPE& bpe, std::string_view text) {
  if (!bpe.tables()) return Error{std::string(kNoTablesText)};
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return out_of_memory();
  if (const std::optional<Utf8Error> error = check_utf8(text)) {
    return Error{std::string(kInvalidTextPrefix) + utf8_error_text(*error), ErrorKind::InvalidUtf8};
  }
  return bpe.tables().get();
}

bool at_line_break(std::string_view text, std::size_t b) {
  if (b == 0) return false;
  const char last = text[b - 1];
  return last == '\n' || (last == '\r' && (b == text.size() || text[b] != '\n'));
}

bool at_sentence_end(std::string_view text, std::size_t b) {
  std::size_t at = b;
  std::size_t length = 0;
  // Closing quotes and brackets may follow the stop.
  while (at > 0) {
    const char32_t c = char_before(text, at, length);
    if (c != '"' && c != '\'' && c != ')' && c != ']' && c != 0x201D && c != 0x2019 && c != 0xBB)
      break;
    at -= length;
  }
  if (at == 0) return false;
  const char32_t stop = char_before(text, at, length);
  if (stop == 0x3002 || stop == 0xFF01 || stop == 0xFF1F)
    return true;  // ideographic stops need no space
  const bool spaced =
      b == text.size() || text[b] == ' ' || text[b] == '\n' || text[b] == '\r' || text[b] == '\t';
  return spaced && (stop == '.' || stop == '!' || stop == '?' || stop == 0x2026);
}

}  // namespace

std::size_t TokenSpans::piece_start(std::size_t i) const {
  const auto after =
      std::upper_bound(multi.begin(), multi.end(), i,
                       [](std::size_t token, const Run& run) { return token < run.first; });
  if (after != multi.begin() && i < std::prev(after)->end) return start_of(std::prev(after)->first);
  return start_of(i);
}

Result<TokenSpans> encode_spans(const CoreBPE& bpe, std::string_view text,
                                const AllowedSet& allowed, bool with_ranks) {
  Result<const Tables*> tables = checked(bpe, text);
  if (!tables) return tables.take_error();
  return guarded<TokenSpans>([&]() -> Result<TokenSpans> {
    TokenSpans spans;
    // About four bytes a token in most text; growing past this is cheap.
    if (with_ranks) spans.ranks.reserve(text.size() / 4 + 16);
    spans.ends.reserve(text.size() / 4 + 16);
    MergeScratch scratch;
    Result<bool> walked = walk(*tables.value(), text, accepted_specials(*tables.value(), allowed),
                               with_ranks, spans, scratch, [](std::size_t) { return false; });
    if (!walked) return walked.take_error();
    return spans;
  });
}

Result<PrefixCut> cut_prefix(const CoreBPE& bpe, std::string_view text, const AllowedSet& allowed,
                             std::size_t max_tokens, bool whole) {
  Result<const Tables*> checked_tables = checked(bpe, text);
  if (!checked_tables) return checked_tables.take_error();
  const Tables& tables = *checked_tables.value();
  return guarded<PrefixCut>([&]() -> Result<PrefixCut> {
    const std::size_t safe = whole ? text.size() : last_safe_cut(text);
    if (!whole && safe == 0) return PrefixCut{0, 0, false};
    TokenSpans spans;
    MergeScratch scratch;
    // Walk until no later boundary can fit: past the budget, at a piece that
    // follows something other than white space (so no later prefix can end in
    // white space that reaches back before it), or far enough past the
    // budget that a later prefix would be searched no more.
    std::size_t first_over = kNone;
    bool decided = false;
    Result<bool> walked =
        walk(tables, text, accepted_specials(tables, allowed), false, spans, scratch,
             [&](std::size_t at) {
               if (spans.ends.size() > max_tokens) {
                 if (first_over == kNone) first_over = at;
                 if (!white_space_before(text, at) || at > first_over + kTailWindow) {
                   decided = true;
                   return true;
                 }
               }
               return !whole && at >= safe;
             });
    if (!walked) return walked.take_error();
    if (!whole && !decided) return PrefixCut{0, 0, false};
    if (walked.value() && spans.ends.size() <= max_tokens)
      return PrefixCut{text.size(), spans.ends.size(), true};

    SliceCounter counter(tables, text, spans);
    for (std::size_t i = spans.ends.size(); i-- > 0;) {
      const std::size_t b = spans.ends[i];
      if (is_continuation(text, b)) continue;
      const bool beyond = i + 1 > max_tokens;
      // Past the budget only a short fresh stretch is searched, and that
      // stretch reaches back at least to the start of this token's piece.
      if (beyond && b - spans.piece_start(i) > kTailWindow) continue;
      Result<std::size_t> count = counter.count(0, b, max_tokens, beyond ? kTailWindow : kNone);
      if (!count) return count.take_error();
      if (count.value() <= max_tokens) return PrefixCut{b, count.value(), true};
    }
    return PrefixCut{0, 0, true};
  });
}

Result<std::vector<ChunkSpan>> chunk_spans(const CoreBPE& bpe, std::string_view text,
                                           const AllowedSet& allowed, std::size_t max_tokens,
                                           std::size_t overlap) {
  if (max_tokens == 0) return Error{"maxTokens must be at least 1 to make chunks"};
  if (overlap >= max_tokens) return Error{"overlap must be less than maxTokens"};
  // No slice has more tokens than bytes, so a larger budget changes nothing
  // but could overflow the sums below.
  max_tokens = std::min<std::size_t>(max_tokens, std::numeric_limits<std::uint32_t>::max());
  overlap = std::min(overlap, max_tokens - 1);
  Result<TokenSpans> encoded = encode_spans(bpe, text, allowed, false);
  if (!encoded) return encoded.take_error();
  const TokenSpans& spans = encoded.value();
  return guarded<std::vector<ChunkSpan>>([&]() -> Result<std::vector<ChunkSpan>> {
    std::vector<ChunkSpan> chunks;
    SliceCounter counter(*bpe.tables(), text, spans);
    const std::size_t total = spans.ends.size();
    const std::size_t tenth = (max_tokens + 9) / 10;
    auto boundary = [&](std::size_t j)
        -> std::size_t {  // end of the first j tokens, or kNone inside a character
      const std::size_t b = j == 0 ? 0 : spans.ends[j - 1];
      return is_continuation(text, b) ? kNone : b;
    };
    std::size_t from = 0;
    std::size_t first = 0;  // tokens of the text before `from`
    while (from < text.size()) {
      const std::size_t top = std::min(total, first + max_tokens);
      const std::size_t low = first + max_tokens > tenth
                                  ? std::max(first + 1, first + max_tokens - tenth + 1)
                                  : first + 1;
      ChunkSpan chunk;
      std::size_t end_tokens = 0;
      auto attempt = [&](std::size_t j) -> Result<bool> {
        const std::size_t b = boundary(j);
        if (b == kNone || b <= from) return false;
        Result<std::size_t> count = counter.count(from, b, max_tokens);
        if (!count) return count.take_error();
        if (count.value() > max_tokens) return false;
        chunk = {from, b, count.value()};
        end_tokens = j;
        return true;
      };
      bool found = false;
      // The rest of the text, when it fits; else the last break in the last
      // tenth that fits, a line break before a sentence end; else the last
      // boundary that fits.
      if (top == total) {
        Result<bool> fits = attempt(total);
        if (!fits) return fits.take_error();
        found = fits.value();
      }
      for (int pass = 0; pass < 3 && !found; ++pass) {
        const std::size_t bottom = pass == 2 ? first + 1 : low;
        for (std::size_t j = top; j >= bottom && j > first && !found; --j) {
          const std::size_t b = boundary(j);
          if (b == kNone) continue;
          if (pass == 0 && !at_line_break(text, b)) continue;
          if (pass == 1 && !at_sentence_end(text, b)) continue;
          Result<bool> fits = attempt(j);
          if (!fits) return fits.take_error();
          found = fits.value();
        }
      }
      if (!found) {
        return Error{"maxTokens " + std::to_string(max_tokens) +
                     " cannot hold the character at byte " + std::to_string(from) + " in a chunk"};
      }
      chunks.push_back(chunk);
      if (chunk.end == text.size()) break;
      std::size_t next = end_tokens;
      if (overlap > 0) {
        // About `overlap` tokens back from the end, at a character boundary,
        // and always after the previous start.
        std::size_t j = end_tokens > overlap ? end_tokens - overlap : 0;
        while (j > first && boundary(j) == kNone) --j;
        if (j <= first) {
          j = first + 1;
          while (j < end_tokens && boundary(j) == kNone) ++j;
        }
        next = j;
      }
      first = next;
      from = boundary(next);
    }
    return chunks;
  });
}

void to_utf16_indices(std::string_view text, std::span<std::uint32_t> offsets) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t at = 0;     // a character boundary
  std::size_t units = 0;  // UTF-16 units before `at`
  for (std::uint32_t& offset : offsets) {
    const std::size_t target = std::min<std::size_t>(offset, n);
    for (;;) {
      // ASCII eight bytes at a time, while the whole word lies before the target.
      while (at + 8 <= target) {
        std::uint64_t word;
        std::memcpy(&word, s + at, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
        at += 8;
        units += 8;
      }
      if (at >= target) break;
      const unsigned char lead = s[at];
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (at + length > target) break;  // the target lies inside this character
      at += length;
      units += length == 4 ? 2 : 1;
    }
    offset = static_cast<std::uint32_t>(units);
  }
}

}  // namespace brasswick
