#include "core/regex_split.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/unicode_tables.h"

namespace brasswick::regex_split {

namespace {

constexpr std::string_view kPatternA =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kPatternB =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kPatternC =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

using unicode::kLetter;
using unicode::kLowerish;
using unicode::kNewline;
using unicode::kNumber;
using unicode::kOther;
using unicode::kSpace;
using unicode::kUpperish;

// One character of the text: its class bits and its length in bytes. Past
// the end both are 0, so no class test holds there.
struct Char {
  std::uint8_t classes;
  std::uint8_t size;
};

// The class sets the patterns name, as bits: \p{L} is kLetter, \p{N}
// kNumber, \s kSpace, [^\s\p{L}\p{N}] kOther (these four split every
// character), [\r\n] kNewline, and o200k's two letter classes kUpperish
// ([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]) and kLowerish ([\p{Ll}\p{Lm}\p{Lo}\p{M}]).
// Those two overlap each other and kOther (in the marks), which is the one
// place where a greedy run may have to give characters back; every other
// pair of classes used side by side is disjoint, so a greedy run there is
// simply the maximal run.
class Scan {
 public:
  explicit Scan(std::string_view text)
      : t_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  Char at(std::size_t i) const {
    if (i >= n_) return {0, 0};
    const unsigned char b = t_[i];
    if (b < 0x80) return {unicode::kAsciiClasses[b], 1};
    std::uint8_t size = 1;
    const char32_t c = decode(i, size);
    return {c == kStray ? std::uint8_t{kOther} : unicode::classes_of(c), size};
  }

  unsigned char byte(std::size_t i) const { return i < n_ ? t_[i] : 0; }

  // End of the maximal run of `mask` characters from i. A template, so that
  // each class gets its own loop inlined where it is used.
  template <std::uint8_t mask>
  [[gnu::always_inline]] std::size_t run(std::size_t i) const {
    if constexpr (mask == kLetter || mask == kLowerish) i = skip_ascii_letters(i, mask);
    for (;;) {
      // ASCII bytes without the decoding steps of at().
      while (i < n_ && (unicode::kAsciiClasses[t_[i]] & mask)) ++i;
      if (i >= n_ || t_[i] < 0x80) return i;
      const Char c = at(i);
      if (!(c.classes & mask)) return i;
      i += c.size;
    }
  }

  // Moves over ASCII letters (kLetter) or lower-case letters (kLowerish)
  // eight bytes at a time, up to the first byte of a word that is not one of
  // them (or to the last whole word of the text); run() goes on character by
  // character from there. ASCII letter runs are most of English text.
  [[gnu::always_inline]] std::size_t skip_ascii_letters(std::size_t i, std::uint8_t mask) const {
    if constexpr (std::endian::native != std::endian::little) return i;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLo = 'a';
    constexpr std::uint64_t kHi = 'z';
    const std::uint64_t fold = mask == kLetter ? 0x20 * kOnes : 0;
    while (i + 8 <= n_) {
      std::uint64_t x;
      std::memcpy(&x, t_ + i, 8);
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

  // Start of the last character of the non-empty range [i, j).
  std::size_t last_char(std::size_t i, std::size_t j) const {
    std::size_t k = j - 1;
    while (k > i && (t_[k] & 0xC0) == 0x80) --k;
    return k;
  }

  // [\r\n]* (with_slash: [\r\n/]*) from i.
  std::size_t newlines(std::size_t i, bool with_slash) const {
    while (i < n_ && (t_[i] == '\r' || t_[i] == '\n' || (with_slash && t_[i] == '/'))) ++i;
    return i;
  }

  // The alternatives 's|'t|'re|'ve|'m|'ll|'d at i: the end of the one that
  // matches, i when none does.
  std::size_t contraction(std::size_t i, bool caseless) const {
    return byte(i) == '\'' ? contraction_after_apostrophe(i, caseless) : i;
  }

 private:
  std::size_t contraction_after_apostrophe(std::size_t i, bool caseless) const {
    std::size_t size = 0;
    const char a = letter(i + 1, caseless, size);
    const std::size_t after_a = i + 1 + size;
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return after_a;
    if (a != 'r' && a != 'v' && a != 'l') return i;
    const char b = letter(after_a, caseless, size);
    return b == (a == 'l' ? 'l' : 'e') ? after_a + size : i;
  }

 public:
  // \s+(?!\S)|\s+ over the white-space run [i, j): the run up to its last
  // character when something follows it, the whole run at the end of the
  // text or when the run is one character long.
  std::size_t space_run(std::size_t i, std::size_t j) const {
    if (j >= n_) return j;
    const std::size_t last = last_char(i, j);
    return last > i ? last : j;
  }

  // \s*[\r\n]+|\s+(?!\S)|\s+ at a white-space character i. The first
  // alternative backtracks \s* to the last \r or \n of the run; [\r\n]+ then
  // takes only that one, as the run has no later \r or \n.
  std::size_t spaces_with_newlines(std::size_t i) const {
    std::size_t last_newline = kNoMatch;
    std::size_t j = i;
    for (;;) {
      while (j < n_) {
        const std::uint8_t classes = unicode::kAsciiClasses[t_[j]];
        if (!(classes & kSpace)) break;
        if (classes & kNewline) last_newline = j;
        ++j;
      }
      const Char c = at(j);
      if (!(c.classes & kSpace)) break;
      if (c.classes & kNewline) last_newline = j;
      j += c.size;
    }
    if (last_newline != kNoMatch) return last_newline + 1;
    return space_run(i, j);
  }

  // \p{N}{1,3} at i, whose character `first` is a number. ASCII digits,
  // the common case, are told by the byte table alone.
  std::size_t digits(std::size_t i, Char first) const {
    i += first.size;
    for (int more = 0; more < 2; ++more) {
      if (i >= n_) return i;
      if (t_[i] < 0x80) {
        if (!(unicode::kAsciiClasses[t_[i]] & kNumber)) return i;
        ++i;
        continue;
      }
      const Char c = at(i);
      if (!(c.classes & kNumber)) return i;
      i += c.size;
    }
    return i;
  }

  //  ?[^\s\p{L}\p{N}]+ then [\r\n]* (pattern B), [\r\n/]* (pattern C) or
  // nothing (pattern A), or kNoMatch.
  std::size_t punctuation(std::size_t i, char pattern) const {
    const std::size_t s = byte(i) == ' ' ? i + 1 : i;
    if (!(at(s).classes & kOther)) return kNoMatch;
    const std::size_t j = run<kOther>(s);
    return pattern == 'A' ? j : newlines(j, pattern == 'C');
  }

  [[gnu::always_inline]] std::size_t pattern_a(std::size_t i) const {
    const std::size_t contracted = contraction(i, false);
    if (contracted != i) return contracted;
    // ' ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+': the optional space is tried
    // first, and the class run can start only at the character after it;
    // without the space, the space itself is in none of the three classes.
    const std::size_t s = byte(i) == ' ' ? i + 1 : i;
    const std::uint8_t first = at(s).classes;
    if (first & kLetter) return run<kLetter>(s);
    if (first & kNumber) return run<kNumber>(s);
    if (first & kOther) return run<kOther>(s);
    // White space at i, not followed (after a leading space) by anything
    // that joins it.
    return space_run(i, run<kSpace>(i));
  }

  [[gnu::always_inline]] std::size_t pattern_b(std::size_t i) const {
    // A letter or a number at i starts no contraction and takes no optional
    // leading character, so their alternatives can be tried first.
    const Char c = at(i);
    if (c.classes & kLetter) return run<kLetter>(i);
    if (c.classes & kNumber) return digits(i, c);
    const std::size_t contracted = contraction(i, true);
    if (contracted != i) return contracted;
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (optional_first(c) && (at(i + c.size).classes & kLetter)) return run<kLetter>(i + c.size);
    if (const std::size_t end = punctuation(i, 'B'); end != kNoMatch) return end;
    return spaces_with_newlines(i);
  }

  [[gnu::always_inline]] std::size_t pattern_c(std::size_t i) const {
    const Char c = at(i);
    // [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]*[Ll Lm Lo M]+(?i:...)? first, with
    // the optional character taken and then without it, then the same for
    // [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]+[Ll Lm Lo M]*(?i:...)?. Both need a
    // letter or mark where the runs start; the optional contraction never
    // makes an alternative fail.
    std::size_t end = kNoMatch;
    if (optional_first(c)) {
      const std::size_t s = i + c.size;
      if (at(s).classes & (kUpperish | kLowerish)) {
        end = upper_then_lower(s);
        // Without the optional character, c would have to be a mark (in both
        // classes); its U run then holds no W but c itself, so W+ takes c
        // alone.
        if (end == kNoMatch && (c.classes & kLowerish)) end = s;
        // The second alternative from s: the U run there is not followed by
        // a W, or the first would have matched.
        if (end == kNoMatch) end = run<kUpperish>(s);
      } else if (c.classes & kLowerish) {
        end = s;  // a mark followed by no letter or mark: W+ takes the mark
      }
    } else if (c.classes & (kUpperish | kLowerish)) {
      end = upper_then_lower(i);
      if (end == kNoMatch) end = run<kUpperish>(i);
    }
    if (end != kNoMatch) return contraction(end, true);
    if (c.classes & kNumber) return digits(i, c);
    if (const std::size_t p = punctuation(i, 'C'); p != kNoMatch) return p;
    return spaces_with_newlines(i);
  }

 private:
  static constexpr char32_t kStray = 0xFFFFFFFF;

  // The code point at i (a byte of 0x80 or more) and its size. A byte that
  // cannot start a character, a character cut off by the end of the text or
  // a value beyond U+10FFFF gives kStray: never in valid UTF-8, and the
  // reads stay inside the text whatever the bytes are.
  char32_t decode(std::size_t i, std::uint8_t& size) const {
    const unsigned char b = t_[i];
    if (b < 0xC0) {
      size = 1;
      return kStray;
    }
    if (b < 0xE0) {
      if (i + 2 > n_) return size = 1, kStray;
      size = 2;
      return (char32_t{b & 0x1Fu} << 6) | (t_[i + 1] & 0x3Fu);
    }
    if (b < 0xF0) {
      if (i + 3 > n_) return size = 1, kStray;
      size = 3;
      return (char32_t{b & 0x0Fu} << 12) | (char32_t{t_[i + 1] & 0x3Fu} << 6) | (t_[i + 2] & 0x3Fu);
    }
    if (i + 4 > n_) return size = 1, kStray;
    size = 4;
    const char32_t c = (char32_t{b & 0x07u} << 18) | (char32_t{t_[i + 1] & 0x3Fu} << 12) |
                       (char32_t{t_[i + 2] & 0x3Fu} << 6) | (t_[i + 3] & 0x3Fu);
    return c > 0x10FFFF ? kStray : c;
  }

  // The contraction letter (d l m r s t v, or any other ASCII byte) that the
  // character at i stands for, with its size; 0 if it stands for none.
  // Caseless, upper-case ASCII and the few non-ASCII characters that fold to
  // one of the letters (U+017F to s) count as that letter.
  char letter(std::size_t i, bool caseless, std::size_t& size) const {
    size = 1;
    if (i >= n_) return 0;
    const unsigned char b = t_[i];
    if (b < 0x80) {
      return static_cast<char>(caseless && b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
    }
    if (!caseless) return 0;
    std::uint8_t n = 1;
    const char32_t c = decode(i, n);
    size = n;
    for (const unicode::CaselessLetter& f : unicode::kCaselessLetters) {
      if (f.code_point == c) return f.letter;
    }
    return 0;
  }

  // [^\r\n\p{L}\p{N}]
  static bool optional_first(Char c) {
    return (c.classes & (kOther | kSpace)) && !(c.classes & kNewline);
  }

  // [U]*[W]+ from s, U and W the classes kUpperish and kLowerish; kNoMatch
  // when it fails. U* takes the maximal U run; if what follows is W, W+
  // runs on greedily. Otherwise U* gives characters back until W+ can start,
  // which is at the last W of the run (Lm, Lo or M are in both), and W+
  // then takes that one alone: the rest of the run is U and not W.
  [[gnu::always_inline]] std::size_t upper_then_lower(std::size_t s) const {
    // ASCII capitals are U and not W.
    std::size_t u = s;
    while (u < n_ && static_cast<unsigned char>(t_[u] - 'A') < 26) ++u;
    std::size_t last_lower = kNoMatch;
    Char c = at(u);
    while (c.classes & kUpperish) {
      if (c.classes & kLowerish) last_lower = u;
      u += c.size;
      c = at(u);
    }
    if (c.classes & kLowerish) return run<kLowerish>(u);
    if (last_lower == kNoMatch) return kNoMatch;
    return last_lower + at(last_lower).size;
  }

  const unsigned char* t_;
  std::size_t n_;
};

template <SplitPattern kPattern>
std::size_t tile_with(const Scan& scan, std::size_t size, std::size_t from, std::size_t* ends,
                      std::size_t capacity, std::size_t span) {
  const std::size_t stop = size - from > span ? from + span : size;
  std::size_t k = 0;
  do {
    if constexpr (kPattern == SplitPattern::kA) from = scan.pattern_a(from);
    if constexpr (kPattern == SplitPattern::kB) from = scan.pattern_b(from);
    if constexpr (kPattern == SplitPattern::kC) from = scan.pattern_c(from);
    ends[k++] = from;
  } while (k < capacity && from < stop);
  return k;
}

}  // namespace

SplitPattern recognise(std::string_view pattern) {
  if (pattern == kPatternA) return SplitPattern::kA;
  if (pattern == kPatternB) return SplitPattern::kB;
  if (pattern == kPatternC) return SplitPattern::kC;
  return SplitPattern::kNone;
}

std::size_t match_end(SplitPattern pattern, std::string_view text, std::size_t from) {
  // None of the three patterns matches the empty text.
  if (from >= text.size()) return kNoMatch;
  const Scan scan(text);
  switch (pattern) {
    case SplitPattern::kA: return scan.pattern_a(from);
    case SplitPattern::kB: return scan.pattern_b(from);
    case SplitPattern::kC: return scan.pattern_c(from);
    case SplitPattern::kNone: break;
  }
  return kNoMatch;
}

std::size_t tile(SplitPattern pattern, std::string_view text, std::size_t from, std::size_t* ends,
                 std::size_t capacity, std::size_t span) {
  if (from >= text.size() || capacity == 0) return 0;
  const Scan scan(text);
  switch (pattern) {
    case SplitPattern::kA:
      return tile_with<SplitPattern::kA>(scan, text.size(), from, ends, capacity, span);
    case SplitPattern::kB:
      return tile_with<SplitPattern::kB>(scan, text.size(), from, ends, capacity, span);
    case SplitPattern::kC:
      return tile_with<SplitPattern::kC>(scan, text.size(), from, ends, capacity, span);
    case SplitPattern::kNone: break;
  }
  return 0;
}

}  // namespace brasswick::regex_split
