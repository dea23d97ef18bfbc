#include "core/regex_ascii.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace brasswick::regex_ascii {

namespace {

constexpr std::string_view kPatternA =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kPatternB =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kPatternC =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// What an ASCII character is to the patterns. Within ASCII, \p{L} is A-Z
// and a-z (\p{Lu} and \p{Ll}; there is no Lt, Lm, Lo or M), \p{N} is 0-9 and
// \s is HT, LF, VT, FF, CR and space. The end of the text has no bits.
enum : std::uint8_t {
  kLetter = 1,
  kUpper = 2,
  kLower = 4,
  kDigit = 8,
  kSpace = 16,
  kNewline = 32,  // \r or \n
  kOther = 64,    // neither \p{L}, \p{N} nor \s
  kNonAscii = 128,
};

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = kOther;
    if (c >= 0x80) k = kNonAscii;
    else if (c >= 'A' && c <= 'Z') k = kLetter | kUpper;
    else if (c >= 'a' && c <= 'z') k = kLetter | kLower;
    else if (c >= '0' && c <= '9') k = kDigit;
    else if (c == '\r' || c == '\n') k = kSpace | kNewline;
    else if ((c >= 0x09 && c <= 0x0D) || c == ' ') k = kSpace;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}();

// One search. Every character the patterns would examine is looked at
// through at(); a non-ASCII one could be in any class, so its verdict is
// left to PCRE2 (kUndecided). Within ASCII the classes used side by side
// are disjoint, so a greedy run never gives back a character that would let
// a later item match, and each alternative reduces to the maximal runs
// below.
class Scan {
 public:
  Scan(std::string_view text) : t_(text), n_(text.size()) {}

  std::uint8_t at(std::size_t i) const {
    return i < n_ ? kClasses[static_cast<unsigned char>(t_[i])] : 0;
  }
  unsigned char byte(std::size_t i) const {
    return i < n_ ? static_cast<unsigned char>(t_[i]) : 0;
  }

  // End of the maximal run of `mask` characters from i, or kUndecided when
  // the character that stops it is not ASCII.
  std::size_t run(std::size_t i, std::uint8_t mask) const {
    // Upper-case runs are short (a capital, an acronym): bytewise is faster.
    if (mask == kLetter || mask == kLower) i = skip_letters(i, mask);
    while (at(i) & mask) ++i;
    return at(i) & kNonAscii ? kUndecided : i;
  }

  // Moves over letters (kLetter) or lower-case letters (kLower) eight bytes
  // at a time, up to the
  // first byte of a word that is not one of them (or to the last whole word
  // of the text); run() goes on byte by byte from there. Letter runs are
  // most of English text.
  std::size_t skip_letters(std::size_t i, std::uint8_t mask) const {
    if constexpr (std::endian::native != std::endian::little) return i;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLo = 'a';
    constexpr std::uint64_t kHi = 'z';
    const std::uint64_t fold = mask == kLetter ? 0x20 * kOnes : 0;
    while (i + 8 <= n_) {
      std::uint64_t x;
      std::memcpy(&x, t_.data() + i, 8);
      // Per byte, with the high bit dropped (sums stay below 0x100, so no
      // carry crosses bytes): high bit of (y + 0x80 - lo) set iff y >= lo,
      // of (y + 0x7F - hi) set iff y > hi; ~x keeps only ASCII bytes. With
      // kLetter, | 0x20 maps A-Z onto a-z and nothing else into a-z.
      const std::uint64_t y = (x | fold) & (0x7F * kOnes);
      const std::uint64_t in_range = (y + (0x80 - kLo) * kOnes) & ~(y + (0x7F - kHi) * kOnes) & ~x;
      const std::uint64_t outside = ~in_range & (0x80 * kOnes);
      if (outside != 0) return i + static_cast<std::size_t>(std::countr_zero(outside)) / 8;
      i += 8;
    }
    return i;
  }

  // [\r\n]* (with_slash: [\r\n/]*) from i; a non-ASCII character is in
  // neither set.
  std::size_t newlines(std::size_t i, bool with_slash) const {
    while (i < n_ && (t_[i] == '\r' || t_[i] == '\n' || (with_slash && t_[i] == '/'))) ++i;
    return i;
  }

  // The contraction alternatives 's|'t|'re|'ve|'m|'ll|'d at i: the end of
  // the one that matches, i when none does. Under (?i:...) U+017F folds to
  // s, so a non-ASCII character after the apostrophe is undecided.
  std::size_t contraction(std::size_t i, bool caseless) const {
    if (byte(i) != '\'') return i;
    unsigned char a = byte(i + 1);
    unsigned char b = byte(i + 2);
    if (caseless) {
      if (a >= 0x80) return kUndecided;
      a = fold(a);
    }
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (a != 'r' && a != 'v' && a != 'l') return i;
    if (caseless) {
      if (b >= 0x80) return kUndecided;
      b = fold(b);
    }
    const unsigned char want = a == 'l' ? 'l' : 'e';
    return b == want ? i + 3 : i;
  }

  // \s+(?!\S)|\s+ over the white-space run [i, j): the run up to its last
  // character when something follows it, the whole run at the end of the
  // text or when the run is one character long.
  std::size_t space_run(std::size_t i, std::size_t j) const {
    return j < n_ && j - i >= 2 ? j - 1 : j;
  }

  // \s*[\r\n]+|\s+(?!\S)|\s+ at a white-space character i. The first
  // alternative backtracks \s* to the last \r or \n of the run.
  std::size_t spaces_with_newlines(std::size_t i) const {
    std::size_t last_newline = kNoMatch;
    std::size_t j = i;
    while (at(j) & kSpace) {
      if (at(j) & kNewline) last_newline = j;
      ++j;
    }
    if (at(j) & kNonAscii) return kUndecided;
    if (last_newline != kNoMatch) return last_newline + 1;
    return space_run(i, j);
  }

  // \p{N}{1,3} at a digit i.
  std::size_t digits(std::size_t i) const {
    std::size_t j = i + 1;
    while (j < i + 3 && (at(j) & kDigit)) ++j;
    if (j < i + 3 && (at(j) & kNonAscii)) return kUndecided;
    return j;
  }

  std::size_t pattern_a(std::size_t i) const {
    const std::uint8_t c = at(i);
    const std::size_t contracted = contraction(i, false);
    if (contracted != i) return contracted;
    // ' ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+': the optional space is tried
    // first, and a class run can start only at the character after it.
    const std::size_t s = t_[i] == ' ' ? i + 1 : i;
    const std::uint8_t first = at(s);
    if (first & kNonAscii) return kUndecided;
    if (first & kLetter) return run(s, kLetter);
    if (first & kDigit) return run(s, kDigit);
    if (first & kOther) return run(s, kOther);
    if (c & kSpace) {
      const std::size_t j = run(i, kSpace);
      return j == kUndecided ? j : space_run(i, j);
    }
    return kUndecided;
  }

  std::size_t pattern_b(std::size_t i) const {
    const std::uint8_t c = at(i);
    const std::size_t contracted = contraction(i, true);
    if (contracted != i) return contracted;
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (c & kLetter) return run(i, kLetter);
    const bool optional_first = (c & (kOther | kSpace)) && !(c & kNewline);
    if (optional_first) {
      const std::uint8_t next = at(i + 1);
      if (next & kNonAscii) return kUndecided;
      if (next & kLetter) return run(i + 1, kLetter);
    }
    if (c & kDigit) return digits(i);
    if (const std::size_t end = punctuation(i, false); end != kNoMatch) return end;
    if (c & kSpace) return spaces_with_newlines(i);
    return kUndecided;
  }

  std::size_t pattern_c(std::size_t i) const {
    const std::uint8_t c = at(i);
    // [^\r\n\p{L}\p{N}]?[Lu...]*[Ll...]+(?i:...)? and
    // [^\r\n\p{L}\p{N}]?[Lu...]+[Ll...]*(?i:...)?: within ASCII both are an
    // upper-case run and a lower-case run; the first needs the lower-case
    // run, the second the upper-case one. If they fail after the optional
    // character, without it they fail at once (it is no letter).
    const bool optional_first = (c & (kOther | kSpace)) && !(c & kNewline);
    const std::size_t s = optional_first ? i + 1 : i;
    const std::size_t upper_end = run(s, kUpper);
    if (upper_end == kUndecided) return kUndecided;
    const std::size_t lower_end = run(upper_end, kLower);
    if (lower_end == kUndecided) return kUndecided;
    if (lower_end > s) return contraction(lower_end, true);
    if (c & kDigit) return digits(i);
    if (const std::size_t end = punctuation(i, true); end != kNoMatch) return end;
    if (c & kSpace) return spaces_with_newlines(i);
    return kUndecided;
  }

  //  ?[^\s\p{L}\p{N}]+[\r\n]* (with_slash: [\r\n/]*), or kNoMatch.
  std::size_t punctuation(std::size_t i, bool with_slash) const {
    const std::size_t s = t_[i] == ' ' ? i + 1 : i;
    const std::uint8_t first = at(s);
    if (first & kNonAscii) return kUndecided;
    if (!(first & kOther)) return kNoMatch;
    const std::size_t j = run(s, kOther);
    return j == kUndecided ? j : newlines(j, with_slash);
  }

 private:
  static unsigned char fold(unsigned char b) {
    return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
  }

  std::string_view t_;
  std::size_t n_;
};

}  // namespace

SplitPattern recognise(std::string_view pattern) {
  if (pattern == kPatternA) return SplitPattern::kA;
  if (pattern == kPatternB) return SplitPattern::kB;
  if (pattern == kPatternC) return SplitPattern::kC;
  return SplitPattern::kNone;
}

std::size_t match_end(SplitPattern pattern, std::string_view text,
                      std::size_t from) {
  // None of the three patterns matches the empty text.
  if (from >= text.size()) return kNoMatch;
  const Scan scan(text);
  if (scan.at(from) & kNonAscii) return kUndecided;
  switch (pattern) {
    case SplitPattern::kA: return scan.pattern_a(from);
    case SplitPattern::kB: return scan.pattern_b(from);
    case SplitPattern::kC: return scan.pattern_c(from);
    case SplitPattern::kNone: break;
  }
  return kUndecided;
}

}  // namespace brasswick::regex_ascii
