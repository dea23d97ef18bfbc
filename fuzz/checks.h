// Properties that every input must satisfy, shared by the fuzz targets (which
// abort on a violation) and the C++ regression tests (which replay the inputs
// that once broke them). Each check returns "" or a description of the fault.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_bpe.h"
#include "core/merge.h"
#include "core/regex.h"
#include "core/tables.h"
#include "core/unicode_tables.h"
#include "core/utf8.h"
#include "encodings/catalogue.h"
#include "encodings/rank_file.h"
#include "test/cpp/merge_reference.h"

namespace brasswick::fuzz {

using Bytes = std::span<const std::uint8_t>;

// What the five encodings are known to hold, written out independently of the
// catalogue so that a wrong table shows up as a wrong answer.
struct Encoding {
  std::string_view name;
  CoreBPE bpe;
  std::vector<std::pair<std::string, Rank>> specials;

  // A linear search is enough here, since the longest list holds five specials.
  bool is_special(Rank rank) const {
    return std::any_of(specials.begin(), specials.end(),
                       [rank](const auto& s) { return s.second == rank; });
  }
  // Ranks that belong to no token must answer false here and in is_special. For cl100k_base the
  // ordinary ranks end at 100255 and the first special is 100257, so 100256 is unknown; o200k_base
  // has the same kind of gap at 199998. In the p50k encodings the special 50256 sits inside the
  // range, and ordinary tokens resume at 50257.
  bool is_ordinary(Rank rank) const {
    if (name == "r50k_base") return rank < 50256;
    if (name == "p50k_base" || name == "p50k_edit")
      return rank < 50256 || (rank >= 50257 && rank <= 50280);
    if (name == "cl100k_base") return rank < 100256;
    return rank < 199998;  // o200k_base
  }
  bool is_known(Rank rank) const { return is_ordinary(rank) || is_special(rank); }
  // The highest special rank, which need not be the highest rank of the encoding: p50k_base gives
  // 50256 although its ordinary tokens go on to 50280.
  Rank top() const {
    Rank top = 0;
    for (const auto& s : specials) top = std::max(top, s.second);
    return top;
  }
};

// Unwraps a result that has to be good for any check to mean something. A failure traps at once
// instead of being returned as a fault of the input.
inline CoreBPE must(Result<CoreBPE> result) {
  if (!result.ok()) __builtin_trap();  // the catalogue itself is broken
  return std::move(result).value();
}

// Built on the first call and kept for the life of the process, so references into the list stay
// valid. The checks pick an entry by a selector byte modulo the list size, so reordering or adding
// entries changes what a saved input exercises.
inline const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> all = [] {
    std::vector<Encoding> list;
    list.push_back({"r50k_base", must(r50k_base()), {{"<|endoftext|>", 50256}}});
    list.push_back({"p50k_base", must(p50k_base()), {{"<|endoftext|>", 50256}}});
    list.push_back({"p50k_edit",
                    must(p50k_edit()),
                    {{"<|endoftext|>", 50256},
                     {"<|fim_prefix|>", 50281},
                     {"<|fim_middle|>", 50282},
                     {"<|fim_suffix|>", 50283}}});
    list.push_back({"cl100k_base",
                    must(cl100k_base()),
                    {{"<|endoftext|>", 100257},
                     {"<|fim_prefix|>", 100258},
                     {"<|fim_middle|>", 100259},
                     {"<|fim_suffix|>", 100260},
                     {"<|endofprompt|>", 100276}}});
    list.push_back({"o200k_base",
                    must(o200k_base()),
                    {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}});
    return list;
  }();
  return all;
}

// Reference UTF-8 scan: where the first bad sequence starts and how long it
// is (the maximal subpart that a decoder must reject).
struct Utf8Fault {
  // Byte offset of the lead byte of the bad sequence, relative to the view that was scanned.
  std::size_t at = 0;
  // At least 1, which is what lets lenient() make progress on each fault.
  std::size_t length = 0;
  // True when the text ends inside a sequence that was valid so far; false when a byte is wrong.
  // The two cases have different error messages.
  bool incomplete = false;
};

// Walks one sequence at a time and stops at the first fault; an empty or fully valid text gives
// nullopt. The bytes E2 82 41 give a fault of length 2, because 41 cannot continue the sequence,
// while E2 82 at the end of the text gives length 2 with incomplete set.
inline std::optional<Utf8Fault> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These bounds apply to the second byte only; later bytes may be anything from 80 to BF. The
    // lead bytes below narrow them: E0 and F0 to refuse overlong forms, ED to refuse surrogates,
    // F4 to refuse values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF can never start a sequence, so each is a
      // fault of one byte.
      return Utf8Fault{i, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // This test comes before the read of s[i + k], and the length covers whatever is left of the
      // text.
      if (i + k >= s.size()) return Utf8Fault{i, s.size() - i, true};
      const auto c = static_cast<unsigned char>(s[i + k]);
      // Length k leaves the offending byte out, so a following scan looks at it afresh as a
      // possible lead. For E0 80 the fault is E0 alone, and 80 is then a fault of its own.
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return Utf8Fault{i, k, false};
    }
    i += need + 1;
  }
  return std::nullopt;
}

// The wording is part of the contract: check_decode compares it letter for letter with the message
// from CoreBPE::decode. Only the invalid form states a length.
inline std::optional<std::string> utf8_error(std::string_view s) {
  const auto fault = utf8_fault(s);
  if (!fault) return std::nullopt;
  if (fault->incomplete)
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->at);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->at);
}

// Reference lenient conversion: each maximal bad subpart becomes one U+FFFD.
inline std::string lenient(std::string_view s) {
  // The view shrinks past each fault, so fault->at is relative to what remains and no byte before
  // it is scanned again. For "a" followed by E2 82 the loop emits "a" and one U+FFFD, then the
  // empty rest ends it.
  std::string out;
  while (const auto fault = utf8_fault(s)) {
    out.append(s.substr(0, fault->at));
    out += "\xEF\xBF\xBD";
    s.remove_prefix(fault->at + fault->length);
  }
  out += s;
  return out;
}

inline std::string show(std::span<const Rank> ranks) {
  // Only the first 64 ranks are printed, which keeps a report readable when thousands were
  // decoded.
  std::string out = "[";
  for (std::size_t i = 0; i < ranks.size() && i < 64; ++i) {
    if (i) out += ',';
    out += std::to_string(ranks[i]);
  }
  return out + (ranks.size() > 64 ? ",...]" : "]");
}

// Text to encode: the input itself when it is UTF-8, else its lenient form.
inline std::string as_text(Bytes data) {
  // The result is valid UTF-8 whatever the input, which the encode checks and the decoding loop in
  // check_pattern rely on.
  return lenient(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Input: [encoding selector, rank mode, payload...].
inline std::string check_decode(Bytes data) {
  // Decodes a list of ranks as a whole and compares it with a prediction put together from
  // decoding each rank alone. Both selector bytes must be present; with no payload the list is
  // empty and must decode to nothing.
  if (data.size() < 2) return "";
  const Encoding& enc = encodings()[data[0] % encodings().size()];
  const unsigned mode = data[1] % 4;
  Bytes payload = data.subspan(2);
  std::vector<Rank> ranks;
  // Reads n bytes with the lowest first, so 01 02 gives 0x0201, or 513. The caller must have
  // checked that payload holds n bytes.
  auto take = [&](std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint32_t{payload[k]} << (8 * k);
    payload = payload.subspan(n);
    return v;
  };
  // The cap bounds the work for a long input; the rest of the payload is ignored.
  while (ranks.size() < 8192) {
    if (mode == 0 && payload.size() >= 4) {
      ranks.push_back(take(4));  // any 32-bit value
    } else if (mode == 1 && payload.size() >= 2) {
      ranks.push_back(take(2));  // mostly real tokens
    } else if (mode == 2 && payload.size() >= 2) {
      // For r50k_base, whose top is 50256, this spans 48273 to 50320. The subtraction is unsigned
      // but cannot wrap, as the smallest top is far above 2047.
      ranks.push_back(enc.top() + 64 - take(2) % 2048);  // around the specials and gaps
    } else if (mode == 3 && !payload.empty()) {
      ranks.push_back(take(1));  // single-byte tokens: every byte string is reachable
    } else {
      break;
    }
  }

  // The first unknown rank settles the expected outcome, so the loop stops there and ranks after
  // it do not matter.
  std::optional<Rank> unknown;
  std::string want_bytes;
  for (Rank r : ranks) {
    if (!enc.is_known(r)) {
      unknown = r;
      break;
    }
    const Rank one[] = {r};
    auto single = enc.bpe.decode_bytes(one);
    if (!single.ok())
      return std::string(enc.name) + ": known rank " + std::to_string(r) +
             " fails: " + single.error().message;
    want_bytes += single.value();
    // token_string works on one token, so a token that holds only part of a character must show
    // U+FFFD where the raw bytes are incomplete.
    const auto text = enc.bpe.token_string(r);
    if (!text || text.value() != lenient(single.value()))
      return std::string(enc.name) + ": token_string(" + std::to_string(r) + ") is not lenient";
  }

  auto bytes = enc.bpe.decode_bytes(ranks);
  auto text = enc.bpe.decode(ranks);
  // An unknown rank must win over bad UTF-8: both calls have to name it, even if the tokens before
  // it do not form valid text.
  if (unknown) {
    const std::string want = "Invalid token for decoding: " + std::to_string(*unknown);
    if (bytes.ok() || bytes.error().message != want)
      return std::string(enc.name) + ": decode_bytes" + show(ranks) + " should fail: " + want;
    if (text.ok() || text.error().message != want)
      return std::string(enc.name) + ": decode" + show(ranks) + " should fail: " + want;
    return "";
  }
  if (!bytes.ok() || bytes.value() != want_bytes)
    return std::string(enc.name) + ": decode_bytes" + show(ranks) + " lost bytes";
  // Validity is judged on the joined bytes, not token by token, since a character may be split
  // across tokens and still decode well. The offset in the message therefore counts from the start
  // of the whole output.
  if (const auto bad = utf8_error(want_bytes)) {
    const std::string want = "Unable to decode into a valid UTF-8 string: " + *bad;
    if (text.ok() || text.error().message != want)
      return std::string(enc.name) + ": decode" + show(ranks) + " should fail: " + want +
             (text.ok() ? "" : " (got: " + text.error().message + ")");
  } else if (!text.ok() || text.value() != want_bytes) {
    return std::string(enc.name) + ": decode" + show(ranks) + " should give the bytes back" +
           (text.ok() ? "" : " (got: " + text.error().message + ")");
  }
  return "";
}

// A decoding failure becomes a bracketed message in place of the text, so callers can compare the
// result directly without a separate error path.
inline std::string joined(const Encoding& enc, std::span<const Rank> ranks) {
  auto bytes = enc.bpe.decode_bytes(ranks);
  return bytes.ok() ? bytes.value() : "<" + bytes.error().message + ">";
}

// Input: [encoding selector, allowed-set bits, text...].
inline std::string check_encode(Bytes data) {
  if (data.size() < 2) return "";
  const Encoding& enc = encodings()[data[0] % encodings().size()];
  // Bit k allows the special at index k of the encoding's list. For cl100k_base, 0x11 allows
  // <|endoftext|> and <|endofprompt|>; bits past the end of the list are ignored, except the top
  // one, used below.
  const unsigned bits = data[1];
  const std::string text = as_text(data.subspan(2));
  const std::string where =
      std::string(enc.name) + " on " + std::to_string(text.size()) + " bytes: ";

  auto ordinary = enc.bpe.encode_ordinary(text);
  if (!ordinary.ok()) return where + "encode_ordinary failed: " + ordinary.error().message;
  const auto& ranks = ordinary.value();
  if (joined(enc, ranks) != text) return where + "encode_ordinary does not join back";
  // Even when the text spells out a special token, ordinary encoding must build it from ordinary
  // ranks.
  for (Rank r : ranks)
    if (!enc.is_ordinary(r)) return where + "encode_ordinary gave rank " + std::to_string(r);

  auto none = enc.bpe.encode(text, {});
  if (!none.ok()) return where + "encode(text, {}) failed: " + none.error().message;
  if (none.value().ranks != ranks) return where + "encode(text, {}) differs from encode_ordinary";
  // The count can never exceed the number of ranks, and it is zero exactly when the text is empty.
  const std::size_t count = none.value().last_piece_token_count;
  if (count > ranks.size() || (text.empty() != (count == 0)))
    return where + "bad last-piece count " + std::to_string(count);

  // allowed goes to the encoder under test, while accepted drives the reference loop. Strings put
  // only into allowed must change nothing, or the two results differ.
  AllowedSet allowed;
  std::vector<std::string> accepted;
  for (std::size_t k = 0; k < enc.specials.size(); ++k)
    if (bits & (1u << k)) {
      allowed.insert(enc.specials[k].first);
      accepted.push_back(enc.specials[k].first);
    }
  if (bits & 0x80) allowed.insert({"", "hello", "<|", "<|endoftext"});  // no effect

  // Reference: cut at the leftmost allowed special text at or after the start.
  std::vector<Rank> want;
  std::size_t want_count = 0;
  std::size_t start = 0;
  // With <|endoftext|> allowed, "a<|endoftext|>b" is cut at 1: "a" is encoded, the special's rank
  // is appended, start moves to 14, and the last round encodes "b" and leaves the loop.
  for (;;) {
    std::size_t at = std::string::npos;
    std::string_view hit;
    for (const auto& s : accepted) {
      const std::size_t p = text.find(s, start);
      // npos is the largest value, so a string that is not found never replaces a hit. No special
      // here is a prefix of another, so two cannot tie at one position.
      if (p < at) at = p, hit = s;
    }
    const std::string segment = text.substr(start, at == std::string::npos ? at : at - start);
    // Each segment is encoded on its own, so the expected ranks treat a special token as the end
    // of the text before it.
    auto part = enc.bpe.encode(segment, {});
    if (!part.ok()) return where + "segment encode failed: " + part.error().message;
    want.insert(want.end(), part.value().ranks.begin(), part.value().ranks.end());
    // Overwritten on each round, so the last segment decides. Text that ends in a special leaves
    // an empty last segment, for which the count is 0.
    want_count = part.value().last_piece_token_count;
    if (at == std::string::npos) break;
    for (const auto& s : enc.specials)
      if (s.first == hit) want.push_back(s.second);
    want_count = 0;
    start = at + hit.size();
  }
  auto got = enc.bpe.encode(text, allowed);
  if (!got.ok()) return where + "encode failed: " + got.error().message;
  if (got.value().ranks != want)
    return where + "encode gave " + show(got.value().ranks) + ", want " + show(want);
  if (got.value().last_piece_token_count != want_count)
    return where + "encode count " + std::to_string(got.value().last_piece_token_count) +
           ", want " + std::to_string(want_count);
  if (joined(enc, got.value().ranks) != text) return where + "encode does not join back";

  auto all = enc.bpe.encode_with_special_tokens(text);
  if (!all.ok()) return where + "encode_with_special_tokens failed: " + all.error().message;
  AllowedSet every;
  for (const auto& s : enc.specials) every.insert(s.first);
  // encode_with_special_tokens is held to the same ranks as encode with the full set, so the
  // reference loop above does not have to be repeated for it.
  auto every_result = enc.bpe.encode(text, every);
  if (!every_result.ok() || every_result.value().ranks != all.value())
    return where + "encode_with_special_tokens differs from encode with every special";
  if (joined(enc, all.value()) != text)
    return where + "encode_with_special_tokens does not join back";
  return "";
}

// Input: [encoding selector and flag, text...].
inline std::string check_split(Bytes data) {
  // The low bit turns special tokens on and the other bits choose the encoding: 7 gives index 3,
  // cl100k_base, with specials.
  if (data.empty()) return "";
  const Encoding& enc = encodings()[(data[0] >> 1) % encodings().size()];
  const bool use_special = data[0] & 1;
  const std::string text = as_text(data.subspan(1));
  const std::string where =
      std::string(enc.name) + " on " + std::to_string(text.size()) + " bytes: ";

  auto ranks =
      use_special ? enc.bpe.encode_with_special_tokens(text) : enc.bpe.encode_ordinary(text);
  auto pieces = enc.bpe.split_by_token(text, use_special);
  if (!ranks.ok() || !pieces.ok()) return where + "split_by_token or its encoding failed";
  if (pieces.value().size() != ranks.value().size())
    return where + "split_by_token gave " + std::to_string(pieces.value().size()) +
           " strings for " + std::to_string(ranks.value().size()) + " ranks";
  for (std::size_t i = 0; i < pieces.value().size(); ++i) {
    const Rank one[] = {ranks.value()[i]};
    // Pieces are made lenient one at a time. A character split over two tokens thus shows U+FFFD
    // in both strings, and the pieces joined together need not equal the text.
    if (pieces.value()[i] != lenient(joined(enc, one)))
      return where + "string " + std::to_string(i) + " is not the lenient token text";
  }
  return "";
}

// Whether PCRE2's Unicode tables (older than ours) put c in the same classes
// as core/unicode_tables.h, for every class the split patterns use, and agree
// on whether it matches a contraction letter caselessly. Asked of PCRE2 once
// per code point.
inline bool same_class_in_pcre2(char32_t c) {
  // The order matters: pattern i sets bit i of pcre2_bits, which is compared as a whole with
  // unicode::classes_of. The caseless pattern must stay last, because the loop below leaves it out
  // and it is compared on its own.
  static const std::vector<Regex> classes = [] {
    std::vector<Regex> list;
    for (std::string_view p :
         {R"(\p{L})", R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])", R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])",
          R"(\p{N})", R"(\s)", R"([\r\n])", R"([^\s\p{L}\p{N}])", R"((?i:[dlmrstv]))"}) {
      auto compiled = Regex::compile(p, Regex::Engine::kPcre2);
      if (!compiled.ok()) __builtin_trap();
      list.push_back(std::move(compiled).value());
    }
    return list;
  }();
  // One entry per code point: -1 not asked yet, 0 differs, 1 agrees. The index is not checked, so
  // c must be below 0x110000.
  static std::vector<std::int8_t> known(0x110000, -1);
  if (known[c] >= 0) return known[c] == 1;
  std::string text;
  append_utf8(text, c);
  std::uint8_t pcre2_bits = 0;
  for (std::size_t i = 0; i + 1 < classes.size(); ++i) {
    // The text holds a single character, so any match means that the character is in the class.
    auto found = classes[i].find(text, 0);
    if (found.ok() && found.value()) pcre2_bits |= static_cast<std::uint8_t>(1u << i);
  }
  bool ours_caseless = c < 0x80 ? std::string_view("dlmrstvDLMRSTV").find(static_cast<char>(c)) !=
                                      std::string_view::npos
                                : false;
  for (const auto& f : unicode::kCaselessLetters) ours_caseless |= f.code_point == c;
  auto caseless = classes.back().find(text, 0);
  const bool pcre2_caseless = caseless.ok() && caseless.value().has_value();
  const bool same = pcre2_bits == unicode::classes_of(c) && pcre2_caseless == ours_caseless;
  known[c] = same ? 1 : 0;
  return same;
}

// Input: [pattern and reading selector, bytes...]. The default engine (the
// hand-written matchers) against PCRE2 on one of the split patterns or a
// special-token pattern, searched from every character of the text. The
// bytes are read as UTF-8 text, as code points of three bytes each, or as
// BMP code points of two bytes each (a byte below 0x80 standing for itself),
// and a code point whose classes PCRE2 sees otherwise is replaced by U+FFFD.
inline std::string check_pattern(Bytes data) {
  if (data.empty()) return "";
  // Entries 0 to 2 are split patterns and are also run through tile() below. The last one tests
  // alternation order: "a" stands before "ab", so on "ab" the match is just "a".
  static const std::string patterns[] = {
      std::string(kPatternA), std::string(kPatternB), pattern_c(),
      R"(<\|endoftext\|>|<\|fim_prefix\|>|<\|endofprompt\|>|a|ab|\|)"};
  // The first byte serves several choices at once: 9 selects pattern 1 and reading 2. It also sets
  // the batch sizes further down.
  const int reading = (data[0] / 4) % 3;
  const Bytes rest = data.subspan(1);
  std::vector<char32_t> code_points;
  if (reading == 0) {
    const std::string text = lenient(as_text(rest));
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // The mask drops the length marker of the lead byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. Reading the following bytes needs no bounds check, because lenient text has
      // no cut sequence.
      char32_t c = n == 1 ? char32_t{b} : static_cast<char32_t>(b & (0x7F >> n));
      for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F);
      code_points.push_back(c);
      i += n;
    }
  } else if (reading == 1) {
    // One or two bytes left over at the end are dropped.
    for (std::size_t i = 0; i + 3 <= rest.size(); i += 3) {
      code_points.push_back((char32_t{rest[i]} << 16 | char32_t{rest[i + 1]} << 8 | rest[i + 2]) %
                            0x110000);
    }
  } else {
    for (std::size_t i = 0; i < rest.size();) {
      if (rest[i] < 0x80 || i + 1 == rest.size()) {
        // A high byte with no partner is folded into ASCII, so a final C3 becomes 43, the letter
        // C.
        code_points.push_back(rest[i++] & 0x7F);
      } else {
        code_points.push_back(char32_t{rest[i]} << 8 | rest[i + 1]);
        i += 2;
      }
    }
  }
  std::string text;
  for (char32_t c : code_points) {
    // Surrogates are tested first, so same_class_in_pcre2 is never asked about a code point that
    // has no UTF-8 form.
    if ((c >= 0xD800 && c < 0xE000) || !same_class_in_pcre2(c)) c = 0xFFFD;
    append_utf8(text, c);
  }
  // Compiled on the first call and reused; index i in both lists belongs to patterns[i].
  static std::vector<Regex> ours, theirs;
  if (ours.empty()) {
    for (const std::string& p : patterns) {
      ours.push_back(Regex::compile(p).value());
      theirs.push_back(Regex::compile(p, Regex::Engine::kPcre2).value());
    }
  }
  const std::size_t which = data[0] % 4;
  // The end of the text is searched too, where both engines must agree as well. Starts inside a
  // character are skipped, so each search begins on a character boundary.
  for (std::size_t from = 0; from <= text.size(); ++from) {
    if (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) continue;
    auto want = theirs[which].find(text, from);
    if (!want.ok()) continue;  // PCRE2's own limits; nothing to compare
    auto got = ours[which].find(text, from);
    if (!got.ok())
      return "pattern " + std::to_string(which) + ": search failed: " + got.error().message;
    const auto& w = want.value();
    const auto& g = got.value();
    if (w.has_value() != g.has_value() || (w && (w->start != g->start || w->end != g->end))) {
      return "pattern " + std::to_string(which) + " from byte " + std::to_string(from) + " of " +
             std::to_string(text.size()) + ": ours " +
             (g ? std::to_string(g->start) + "-" + std::to_string(g->end) : std::string("none")) +
             ", PCRE2 " +
             (w ? std::to_string(w->start) + "-" + std::to_string(w->end) : std::string("none"));
    }
  }
  // The split patterns' pieces as the encoders walk them: in batches.
  if (which < 3) {
    std::size_t ends[64];
    // Small batches put boundaries in many places. A first byte of 200 gives a capacity of 9 and a
    // span of 9, while one below 128 keeps the span at 1024. The capacity never exceeds the 64
    // places in ends.
    const std::size_t capacity = 1 + std::size_t{data[0]} % 64;
    const std::size_t span = data[0] < 128 ? 1024 : 1 + std::size_t{data[0]} % 16;
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t count = ours[which].tile(text, from, ends, capacity, span);
      // A count of zero would keep this loop from advancing, and one above the capacity would make
      // the next loop read ends that were not handed out.
      if (count == 0 || count > capacity) return "pattern " + std::to_string(which) + ": bad batch";
      for (std::size_t k = 0; k < count; ++k) {
        auto want = theirs[which].find(text, from);
        if (!want.ok()) return "";
        // The match must start exactly at from, so the pieces have to cover the text without gaps,
        // and each end is the start of the next search.
        if (!want.value() || want.value()->start != from || want.value()->end != ends[k]) {
          return "pattern " + std::to_string(which) + " batch from byte " + std::to_string(from) +
                 ": ours ends at " + std::to_string(ends[k]) + ", PCRE2 " +
                 (want.value() ? std::to_string(want.value()->end) : std::string("none"));
        }
        from = ends[k];
      }
    }
  }
  return "";
}

// Input: any bytes, read as a rank file. Whatever parses must then build an
// encoder or fail cleanly, and encode without crashing.
inline std::string check_rank_file(Bytes data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto map = parse_rank_file(text);
  if (!map.ok()) return "";
  // An unterminated last line counts as well: "x\ny" has two lines and "x\n" has one. Repeated
  // tokens overwrite each other, so fewer entries than lines is fine, but more is not.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            (text.empty() || text.back() == '\n' ? 0 : 1);
  if (map.value().size() > lines)
    return std::to_string(map.value().size()) + " entries from " + std::to_string(lines) + " lines";

  // Refusing to build is an accepted outcome, since a parsed map may hold ranks that clash. Once
  // an encoder exists, though, whatever it manages to encode must decode back to the sample.
  auto bpe = CoreBPE::create(std::move(map).value(), {{"<|endoftext|>", 0xFFFFFFFEu}}, kPatternA);
  if (!bpe.ok()) return "";
  const std::string sample = as_text(data.subspan(0, std::min<std::size_t>(data.size(), 512)));
  auto ranks = bpe.value().encode_ordinary(sample);
  if (!ranks.ok()) return "";  // a map without every single byte cannot encode everything
  auto bytes = bpe.value().decode_bytes(ranks.value());
  if (!bytes.ok() || bytes.value() != sample)
    return "an encoder built from a parsed map does not round-trip";
  return "";
}

// The backtracking merge against the block merge on the built-in tables
// (the only ones that carry its tables), with `piece` as it is.
inline std::string check_backtrack(std::string_view piece) {
  if (piece.size() < 2 || piece.size() > 1024) return "";
  // One encoder per rank file, made once.
  static const CoreBPE encoders[] = {r50k_base().value(), p50k_base().value(),
                                     cl100k_base().value(), o200k_base().value()};
  for (const CoreBPE& bpe : encoders) {
    const EncoderMap& encoder = bpe.tables()->encoder;
    MergeScratch scratch;
    std::vector<Rank> want, got;
    if (!merge_piece_by_blocks(piece, encoder, scratch, want))
      return "block merge failed on a built-in table";
    // A false return means that the backtracking merge gave no answer for this piece, which is
    // allowed; only an answer that it does give is compared.
    if (merge_piece_by_backtrack(piece, encoder, scratch, got) && got != want)
      return "backtracking merge of " + std::to_string(piece.size()) + " bytes gave " + show(got) +
             ", want " + show(want);
  }
  return "";
}

// Input: [token count, tokens as (length, bytes..., rank byte)..., piece...].
// Tokens and piece use a four-letter alphabet so that merges chain; every
// byte is a token unless the first input byte's top bit drops 'a'.
inline std::string check_merge(Bytes data) {
  // In the first byte, bits 0 to 5 give the number of tokens, bit 6 takes the piece's bytes as
  // they are instead of mapping them to letters, and bit 7 drops the token 'a'.
  if (data.size() < 2) return "";
  auto letter = [](std::uint8_t b) { return static_cast<char>('a' + b % 4); };
  EncoderMap encoder;
  // Single bytes get ranks from 100000 up, above the longer tokens, whose ranks stay below 200.
  for (int b = 0; b < 256; ++b)
    if (!(data[0] & 0x80) || b != 'a')
      encoder.insert_or_assign(std::string(1, static_cast<char>(b)), static_cast<Rank>(100000 + b));
  std::size_t at = 1;
  for (unsigned t = 0; t < (data[0] & 0x3F) && at < data.size(); ++t) {
    // Lengths run from 2 to 8, so a made-up token never replaces a single-byte one.
    const std::size_t length = 2 + data[at++] % 7;
    std::string token;
    while (token.size() < length && at < data.size()) token += letter(data[at++]);
    // The token still needs a rank byte. If the input ends first, the token is dropped, the piece
    // stays empty and the check ends below.
    if (at >= data.size()) break;
    // Ranks from a byte collide now and then, as they may in a hand-made map.
    encoder.insert_or_assign(token, data[at++] % 200);
  }
  std::string piece;
  for (; at < data.size(); ++at)
    piece += (data[0] & 0x40) ? static_cast<char>(data[at]) : letter(data[at]);
  if (piece.empty()) return "";

  const auto want = testing::reference_byte_pair_encode(piece, encoder);
  auto got = byte_pair_encode(piece, encoder);
  // Both sides must agree on failure too: where the reference finds no encoding, returning ranks
  // is a fault.
  if (!want) return got.ok() ? "byte_pair_encode should fail without a byte token" : "";
  if (!got.ok()) return "byte_pair_encode failed: " + got.error().message;
  if (got.value() != *want)
    return "byte_pair_encode of " + std::to_string(piece.size()) + " bytes gave " +
           show(got.value()) + ", want " + show(*want);
  if (piece.size() >= 2) {
    const std::pair<const char*, decltype(&merge_piece_by_scan)> merges[] = {
        {"scan", merge_piece_by_scan},
        {"block", merge_piece_by_blocks},
        {"queue", merge_piece_by_queue},
    };
    for (const auto& [name, merge] : merges) {
      // Each merge starts with fresh scratch space and output, so a result cannot depend on what
      // an earlier one left behind.
      MergeScratch scratch;
      std::vector<Rank> out;
      if (!merge(piece, encoder, scratch, out) || out != *want)
        return std::string(name) + " merge of " + std::to_string(piece.size()) + " bytes gave " +
               show(out) + ", want " + show(*want);
    }
    // Naming the layout runs each one on the same piece, whatever its size.
    for (QueueLayout layout : {QueueLayout::kCompact, QueueLayout::kWide, QueueLayout::kLinked}) {
      MergeScratch scratch;
      std::vector<Rank> out;
      if (!merge_piece_by_queue_in(layout, piece, encoder, scratch, out) || out != *want)
        return "queue merge (layout " + std::to_string(static_cast<int>(layout)) + ") of " +
               std::to_string(piece.size()) + " bytes gave " + show(out) + ", want " + show(*want);
    }
  }
  // The input's own bytes, read as a piece, over the built-in tables.
  return check_backtrack(
      std::string_view(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1));
}

}  // namespace brasswick::fuzz
