#include "core/regex_split.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/unicode_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A character not read yet. It is never at(i) for i inside the text, where
// every character has a size.
constexpr Char kUnread{0, 0};

// Where a run ends, and the character there (at() of the end).
struct RunEnd {
  std::size_t end;
  Char next;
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

  [[gnu::always_inline]] Char at(std::size_t i) const {
    if (i >= n_) return {0, 0};
    const unsigned char b = t_[i];
    if (b < 0x80) return {unicode::kAsciiClasses[b], 1};
    // Two- and three-byte characters as decode() reads them, without its
    // steps for the other sizes.
    if (b < 0xE0) {
      if (b >= 0xC0 && i + 2 <= n_) return {two_byte_classes(i), 2};
      return {kOther, 1};
    }
    if (b < 0xF0) {
      if (i + 3 > n_) return {kOther, 1};
      return {unicode::classes_of(three_byte_code_point(i)), 3};
    }
    std::uint8_t size = 1;
    const char32_t c = decode(i, size);
    return {c == kStray ? std::uint8_t{kOther} : unicode::classes_of(c), size};
  }

  unsigned char byte(std::size_t i) const { return i < n_ ? t_[i] : 0; }

  // End of the maximal run of `mask` characters from i. A template, so that
  // each class gets its own loop inlined where it is used.
  template <std::uint8_t mask>
  [[gnu::always_inline]] std::size_t run(std::size_t i) const {
    return run_to<mask>(i).end;
  }

  // The same run with the character that ends it, which the run has read to
  // stop there: the next piece starts with it.
  template <std::uint8_t mask>
  [[gnu::always_inline]] RunEnd run_to(std::size_t i) const {
    if constexpr (mask == kLetter || mask == kLowerish) {
      if (i < n_ && t_[i] < 0x80) i = skip_ascii_letters(i, mask);
    }
    for (;;) {
      // ASCII bytes without the decoding steps of at().
      while (i < n_ && (unicode::kAsciiClasses[t_[i]] & mask)) ++i;
      if (i >= n_) return {i, {0, 0}};
      if (t_[i] < 0x80) return {i, {unicode::kAsciiClasses[t_[i]], 1}};
      // Most scripts write words of characters of one size: two bytes
      // (Cyrillic, Greek, Arabic, Hebrew...) or three (CJK, Devanagari,
      // Thai...). Each has a loop of its own, decoded as at() would.
      // A lead byte cut off by the end of the text is left to at(), which
      // makes it a stray byte: a loop that took no step would never end.
      if ((t_[i] & 0xE0) == 0xC0 && i + 2 <= n_) {
        while (i + 2 <= n_ && (t_[i] & 0xE0) == 0xC0) {
          const unsigned c = two_byte_code_point(i);
          const std::uint8_t classes = unicode::kTwoByteClasses[c];
          if (!(classes & mask)) return {i, {classes, 2}};
          i += 2 * two_byte_run<mask>(i, c);
        }
        continue;
      }
      if ((t_[i] & 0xF0) == 0xE0 && i + 3 <= n_) {
        while (i + 3 <= n_ && (t_[i] & 0xF0) == 0xE0) {
          const std::uint8_t classes = unicode::classes_of(three_byte_code_point(i));
          if (!(classes & mask)) return {i, {classes, 3}};
          i += 3;
        }
        continue;
      }
      const Char c = at(i);
      if (!(c.classes & mask)) return {i, c};
      i += c.size;
    }
  }

  // The class bits of the two-byte character at i (lead byte C0-DF, i + 2
  // at most the size), decoded as at() decodes it.
  std::uint8_t two_byte_classes(std::size_t i) const {
    return unicode::kTwoByteClasses[two_byte_code_point(i)];
  }

  char32_t three_byte_code_point(std::size_t i) const {
    return (char32_t{t_[i] & 0x0Fu} << 12) | (char32_t{t_[i + 1] & 0x3Fu} << 6) |
           (t_[i + 2] & 0x3Fu);
  }

  unsigned two_byte_code_point(std::size_t i) const {
    return (t_[i] & 0x1Fu) << 6 | (t_[i + 1] & 0x3Fu);
  }

  // How many two-byte characters from i, the first of them c (a `mask`
  // character), a run<mask> may step over at once: at least 1, and up to 8
  // where c lies in one of the tables' runs of characters of one class
  // (kLetter, or a value of kUpperish | kLowerish that includes `mask`) and
  // the characters after it are two-byte ones of that run. Whole words of
  // Cyrillic, Greek, Hebrew or Arabic letters are one or two such steps.
  template <std::uint8_t mask>
  [[gnu::always_inline]] std::size_t two_byte_run(std::size_t i, unsigned c) const {
    if constexpr (mask == kLetter || mask == kUpperish || mask == kLowerish) {
      if (i + 16 > n_) return 1;
      const unicode::TwoByteRunIndex index = unicode::kTwoByteRunOf[c];
      if constexpr (mask == kLetter) {
        if (index.letter == 0) return 1;
        return in_two_byte_run(i, unicode::kTwoByteLetterRuns[index.letter]);
      } else {
        const unicode::TwoByteRun& run = unicode::kTwoByteCaseRuns[index.cased];
        if (!(run.classes & mask)) return 1;  // also index 0, whose classes are 0
        return in_two_byte_run(i, run);
      }
    } else {
      return 1;
    }
  }

  // The number of two-byte characters from i (at least 16 bytes before the
  // end) in `run`, up to 8, and at least 1: the caller has the first in it,
  // decoded as at() decodes it (which does not look at the second byte's
  // high bits). The characters after it count only while they are well
  // formed, which never takes in more than at() would.
  [[gnu::always_inline]] std::size_t in_two_byte_run(std::size_t i,
                                                     const unicode::TwoByteRun& run) const {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_ + i));
    // Each 16-bit lane is one character, its lead byte the low half.
    const __m128i shape = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(0xC0E0 - 0x10000)),
                                          _mm_set1_epi16(0x80C0 - 0x10000));
    const __m128i c = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6),
                                   _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F)));
    const __m128i outside =
        _mm_or_si128(_mm_cmplt_epi16(c, _mm_set1_epi16(static_cast<short>(run.first))),
                     _mm_cmpgt_epi16(c, _mm_set1_epi16(static_cast<short>(run.last))));
    const auto in = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(outside, shape)));
    // Bits 0-1 are the first character, counted whatever its second byte.
    const std::size_t count = static_cast<std::size_t>(std::countr_one(in | 3u)) / 2;
    return count;
#else
    std::size_t count = 1;
    while (count < 8) {
      const std::size_t k = i + 2 * count;
      if ((t_[k] & 0xE0) != 0xC0 || (t_[k + 1] & 0xC0) != 0x80) break;
      const unsigned c = two_byte_code_point(k);
      if (c < run.first || c > run.last) break;
      ++count;
    }
    return count;
#endif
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

  // A run's end, its character put in `next`.
  static std::size_t ended(RunEnd r, Char& next) {
    next = r.next;
    return r.end;
  }

  // [^\s\p{L}\p{N}]* from j, whose character c the caller has read, then
  // [\r\n]* (with_slash: [\r\n/]*); `next` as for pattern_b.
  [[gnu::always_inline]] std::size_t other_run(std::size_t j, Char c, bool with_slash,
                                               Char& next) const {
    const RunEnd r = (c.classes & kOther) ? run_to<kOther>(j + c.size) : RunEnd{j, c};
    // A slash is in the class, so only \r or \n can follow the run.
    if (r.next.classes & kNewline) {
      next = kUnread;
      return newlines(r.end, with_slash);
    }
    next = r.next;
    return r.end;
  }

  [[gnu::always_inline]] std::size_t pattern_a(std::size_t i) const {
    const std::size_t contracted = contraction(i, false);
    if (contracted != i) return contracted;
    // ' ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+': the optional space is tried
    // first, and the class run can start only at the character after it;
    // without the space, the space itself is in none of the three classes.
    const std::size_t s = byte(i) == ' ' ? i + 1 : i;
    // A run goes on after its first character, which at() has read.
    const Char first = at(s);
    if (first.classes & kLetter) return run<kLetter>(s + first.size);
    if (first.classes & kNumber) return run<kNumber>(s + first.size);
    if (first.classes & kOther) return run<kOther>(s + first.size);
    // White space at i, not followed (after a leading space) by anything
    // that joins it.
    return space_run(i, run<kSpace>(i));
  }

  [[gnu::always_inline]] std::size_t pattern_b(std::size_t i) const {
    Char next;
    return pattern_b(i, at(i), next);
  }

  // pattern_b at i, whose character c the caller has read. `next` becomes
  // the character at the end where the match has read it, else kUnread.
  [[gnu::always_inline]] std::size_t pattern_b(std::size_t i, Char c, Char& next) const {
    next = kUnread;
    // A letter or a number at i starts no contraction and takes no optional
    // leading character, so their alternatives can be tried first.
    if (c.classes & kLetter) return ended(run_to<kLetter>(i + c.size), next);
    if (c.classes & kNumber) return digits(i, c);
    const std::size_t contracted = contraction(i, true);
    if (contracted != i) return contracted;
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (optional_first(c)) {
      const std::size_t s = i + c.size;
      const Char second = at(s);
      if (second.classes & kLetter) return ended(run_to<kLetter>(s + second.size), next);
      //  ?[^\s\p{L}\p{N}]+[\r\n]*, from c or from the character after a space.
      if (c.classes & kOther) return other_run(s, second, false, next);
      if ((second.classes & kOther) && t_[i] == ' ') {
        return other_run(s + second.size, at(s + second.size), false, next);
      }
    }
    return spaces_with_newlines(i);
  }

  [[gnu::always_inline]] std::size_t pattern_c(std::size_t i) const {
    Char next;
    return pattern_c(i, at(i), next);
  }

  // pattern_c at i, whose character c the caller has read; `next` as for
  // pattern_b.
  [[gnu::always_inline]] std::size_t pattern_c(std::size_t i, Char c, Char& next) const {
    next = kUnread;
    // [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]*[Ll Lm Lo M]+(?i:...)? first, with
    // the optional character taken and then without it, then the same for
    // [^\r\n\p{L}\p{N}]?[Lu Lt Lm Lo M]+[Ll Lm Lo M]*(?i:...)?. Both need a
    // letter or mark where the runs start; the optional contraction never
    // makes an alternative fail.
    std::size_t end = kNoMatch;
    Char second = kUnread;  // at(i + c.size) where c may be the optional first character
    if (optional_first(c)) {
      const std::size_t s = i + c.size;
      second = at(s);
      if (second.classes & (kUpperish | kLowerish)) {
        std::size_t upper_end = 0;
        end = upper_then_lower(s, second, upper_end, next);
        // Without the optional character, c would have to be a mark (in both
        // classes); its U run then holds no W but c itself, so W+ takes c
        // alone.
        if (end == kNoMatch && (c.classes & kLowerish)) {
          end = s;
          next = second;
        }
        // The second alternative from s: the U run there is not followed by
        // a W, or the first would have matched. `next` is already the
        // character there.
        if (end == kNoMatch) end = upper_end;
      } else if (c.classes & kLowerish) {
        end = s;  // a mark followed by no letter or mark: W+ takes the mark
        next = second;
      }
    } else if (c.classes & (kUpperish | kLowerish)) {
      std::size_t upper_end = 0;
      end = upper_then_lower(i, c, upper_end, next);
      if (end == kNoMatch) end = upper_end;
    }
    if (end != kNoMatch) {
      const std::size_t contracted = contraction(end, true);
      if (contracted != end) next = kUnread;
      return contracted;
    }
    next = kUnread;
    if (c.classes & kNumber) return digits(i, c);
    //  ?[^\s\p{L}\p{N}]+[\r\n/]*, from c or from the character after a space;
    // either way c took the optional first character above, so `second` is
    // read.
    if (c.classes & kOther) return other_run(i + c.size, second, true, next);
    if ((second.classes & kOther) && t_[i] == ' ') {
      return other_run(i + 1 + second.size, at(i + 1 + second.size), true, next);
    }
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
      return two_byte_code_point(i);
    }
    if (b < 0xF0) {
      if (i + 3 > n_) return size = 1, kStray;
      size = 3;
      return three_byte_code_point(i);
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
  // `first` is at(s), which the caller has read. When it fails, upper_end
  // is the end of the U run, where the second letter alternative,
  // [U]+[W]*, ends from s: the character there is not W, or this one would
  // have matched. `next` is the character at the end returned (at
  // upper_end when it fails) where it has been read, else kUnread.
  [[gnu::always_inline]] std::size_t upper_then_lower(std::size_t s, Char first,
                                                      std::size_t& upper_end, Char& next) const {
    // ASCII capitals are U and not W.
    std::size_t u = s;
    while (u < n_ && static_cast<unsigned char>(t_[u] - 'A') < 26) ++u;
    std::size_t lower_end = kNoMatch;  // the end of the last W so far
    Char c = u == s ? first : at(u);
    while (c.classes & kUpperish) {
      if (c.size == 3 && (c.classes & kLowerish)) {
        // Lo, Lm and M are in both classes, and most words of CJK,
        // Devanagari or Thai are nothing else: each character of three bytes
        // is the last W so far, until one is not in both.
        do {
          u += 3;
          lower_end = u;
          if (u + 3 > n_ || (t_[u] & 0xF0) != 0xE0) {
            c = at(u);
            break;
          }
          c.classes = unicode::classes_of(three_byte_code_point(u));
        } while ((c.classes & (kUpperish | kLowerish)) == (kUpperish | kLowerish));
        continue;
      }
      if (c.size == 2) {
        // A run of the tables' case runs at once: its characters are all U,
        // and the last of them is the last W so far if any of them is.
        const std::size_t count = two_byte_run<kUpperish>(u, two_byte_code_point(u));
        u += 2 * (count - 1);
      }
      u += c.size;
      if (c.classes & kLowerish) lower_end = u;
      // Letters of CJK, Devanagari, Arabic... are Lo, in both classes: the
      // whole word goes through this loop, so a character of the size of
      // the last one is decoded without at()'s steps.
      if (c.size == 3 && u + 3 <= n_ && (t_[u] & 0xF0) == 0xE0) {
        c.classes = unicode::classes_of(three_byte_code_point(u));
      } else if (c.size == 2 && u + 2 <= n_ && (t_[u] & 0xE0) == 0xC0) {
        c.classes = two_byte_classes(u);
      } else {
        c = at(u);
      }
    }
    if (c.classes & kLowerish) return ended(run_to<kLowerish>(u + c.size), next);
    upper_end = u;
    // U* gives back the characters after the last W: none when the run ends
    // with it, and c is then the character at the end.
    next = lower_end == u || lower_end == kNoMatch ? c : kUnread;
    return lower_end;
  }

  const unsigned char* t_;
  std::size_t n_;
};

// Results of Window's searches besides an end.
constexpr std::size_t kUndecided = kNoMatch - 1;   // a character it cannot class decides
constexpr std::size_t kPastWindow = kNoMatch - 2;  // the answer lies beyond the window

// The ASCII classes of 64 bytes of text as bit masks (bit k: the byte at
// base + k), so that a run ends at the first zero bit, found without a loop
// over its bytes. ASCII text is cut into pieces from these masks alone; a
// search that meets a byte of 0x80 or more, whose class only the tables
// know, is left to Scan (kUndecided), one that runs past the window's end
// to a window starting at the piece (kPastWindow). Bytes past the end of
// the text are in no class.
template <SplitPattern kPattern>
class Window {
 public:
  // Searches start at most this far into the window, so that the bytes they
  // look at before any run (up to three) are inside it.
  static constexpr std::size_t kReach = 60;
  static constexpr std::size_t kFetchAhead = 384;

  Window(const unsigned char* text, std::size_t size) : t_(text), n_(size) {}

  // Whether a search from `p` (base() <= p) may use the masks as they are.
  bool covers(std::size_t p) const { return p < limit_; }
  std::size_t base() const { return base_; }

  void load(std::size_t base) {
    // The split is the first to read the text; the merge's tables compete
    // with it for the cache, so the text a few windows on is asked for now.
    if (n_ - base > kFetchAhead) __builtin_prefetch(t_ + base + kFetchAhead);
    base_ = base;
    limit_ = base + kReach + 1;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n_ - base >= 64) {
      b_ = t_ + base;
    } else {
      std::memset(pad_, 0, sizeof pad_);
      std::memcpy(pad_, t_ + base, n_ - base);
      b_ = pad_;
      valid = (std::uint64_t{1} << (n_ - base)) - 1;
    }
    classify();
    letter_ &= valid;
    upper_ &= valid;
    digit_ &= valid;
    space_ &= valid;
    newline_ &= valid;
    other_ = ascii_ & ~(letter_ | digit_ | space_) & valid;
    if constexpr (kPattern == SplitPattern::kC) lower_ = letter_ & ~upper_;
    leader_ = (other_ | space_) & ~newline_;  // [^\r\n\p{L}\p{N}] within ASCII
    stops_ = ascii_ | ~valid;                 // a run may end here without asking the tables
  }

  [[gnu::always_inline]] std::size_t pattern_a(std::size_t p) const {
    const std::size_t o = p - base_;
    const unsigned char c = b_[o];
    if (c >= 0x80) return kUndecided;
    if (c == '\'') {
      const unsigned char a = b_[o + 1];
      if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
      if (((a == 'r' || a == 'v') && b_[o + 2] == 'e') || (a == 'l' && b_[o + 2] == 'l')) {
        return p + 3;
      }
    }
    const std::size_t s = c == ' ' ? o + 1 : o;
    if (bit(letter_, s)) return run(letter_, s);
    if (!bit(stops_, s)) return kUndecided;
    if (bit(digit_, s)) return run(digit_, s);
    if (bit(other_, s)) return run(other_, s);
    const std::size_t q = run_end(space_, o);
    if (q == kPastWindow || !bit(stops_, q)) return q == kPastWindow ? q : kUndecided;
    return space_run(o, q);
  }

  [[gnu::always_inline]] std::size_t pattern_b(std::size_t p) const {
    const std::size_t o = p - base_;
    const unsigned char c = b_[o];
    if (c >= 0x80) return kUndecided;
    // [^\r\n\p{L}\p{N}]?\p{L}+, most pieces of text, with one test; an
    // apostrophe may start a contraction instead.
    const std::size_t s = o + bit(leader_, o);
    if (bit(letter_, s) && c != '\'') return run(letter_, s);
    const std::uint8_t classes = unicode::kAsciiClasses[c];
    if (classes & kNumber) return digits(o);
    if (c == '\'') {
      const std::size_t end = contraction(o);
      if (end != o) return end;
      if (bit(letter_, s)) return run(letter_, s);
    }
    if (s != o && !bit(stops_, s)) return kUndecided;
    if (const std::size_t end = punctuation(o, c, false); end != kNoMatch) return end;
    return spaces(o);
  }

  [[gnu::always_inline]] std::size_t pattern_c(std::size_t p) const {
    const std::size_t o = p - base_;
    const unsigned char c = b_[o];
    if (c >= 0x80) return kUndecided;
    const std::uint8_t classes = unicode::kAsciiClasses[c];
    // Within ASCII the two letter alternatives are an upper-case run and a
    // lower-case run, the first needing the lower-case run, the second the
    // upper-case one; the optional leading character is no letter.
    const std::size_t s = o + bit(leader_, o);
    if (bit(letter_, s)) {
      // The lower-case run is empty where the capitals end at anything else,
      // so the two runs are found without a test between them; a byte of
      // 0x80 or more ends both.
      const std::uint64_t past_upper = ~upper_ >> s;
      if (past_upper == 0) return kPastWindow;
      std::size_t end = s + static_cast<std::size_t>(std::countr_zero(past_upper));
      const std::uint64_t past_lower = ~lower_ >> end;
      if (past_lower == 0) return kPastWindow;
      end += static_cast<std::size_t>(std::countr_zero(past_lower));
      if (!bit(stops_, end)) return kUndecided;
      if (b_[end] != '\'') return base_ + end;
      if (end + 3 > 64) return kPastWindow;
      const std::size_t contracted = contraction(end);
      return contracted == end ? base_ + end : contracted;
    }
    if (s != o && !bit(stops_, s)) return kUndecided;
    if (classes & kNumber) return digits(o);
    if (const std::size_t end = punctuation(o, c, true); end != kNoMatch) return end;
    return spaces(o);
  }

 private:
  static bool bit(std::uint64_t mask, std::size_t k) { return (mask >> k) & 1; }

  // [^\r\n\p{L}\p{N}] for an ASCII character.
  static bool optional_first(std::uint8_t classes) {
    return (classes & (kOther | kSpace)) && !(classes & kNewline);
  }

  // First offset from o (below 64) whose bit is clear, or kPastWindow.
  static std::size_t run_end(std::uint64_t mask, std::size_t o) {
    const std::uint64_t rest = ~mask >> o;
    return rest == 0 ? kPastWindow : o + static_cast<std::size_t>(std::countr_zero(rest));
  }

  // The end of the maximal run of `mask` from o, as a text offset.
  std::size_t run(std::uint64_t mask, std::size_t o) const {
    const std::size_t q = run_end(mask, o);
    if (q == kPastWindow) return q;
    return bit(stops_, q) ? base_ + q : kUndecided;
  }

  // \p{N}{1,3} at the digit o.
  std::size_t digits(std::size_t o) const {
    // Up to two more: the ones among the two bits after o.
    const std::uint64_t more = (digit_ >> (o + 1)) & 3;
    const std::size_t q = o + 1 + static_cast<std::size_t>(std::countr_one(more));
    if (q < o + 3 && !bit(stops_, q)) return kUndecided;
    return base_ + q;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d) at the apostrophe o (o + 3 <= 64): its end,
  // or o when none matches. A non-ASCII letter may fold to one of them.
  std::size_t contraction(std::size_t o) const {
    const unsigned char a = b_[o + 1];
    if (a >= 0x80) return kUndecided;
    const auto fa = static_cast<unsigned char>(a | 0x20);
    if (fa == 's' || fa == 't' || fa == 'm' || fa == 'd') return base_ + o + 2;
    if (fa != 'r' && fa != 'v' && fa != 'l') return o;
    const unsigned char b = b_[o + 2];
    if (b >= 0x80) return kUndecided;
    return static_cast<unsigned char>(b | 0x20) == (fa == 'l' ? 'l' : 'e') ? base_ + o + 3 : o;
  }

  //  ?[^\s\p{L}\p{N}]+ then [\r\n]* (with_slash: [\r\n/]*) at o, or kNoMatch.
  std::size_t punctuation(std::size_t o, unsigned char c, bool with_slash) const {
    const std::size_t s = c == ' ' ? o + 1 : o;
    if (!bit(stops_, s)) return kUndecided;
    if (!bit(other_, s)) return kNoMatch;
    std::size_t q = run_end(other_, s);
    if (q == kPastWindow || !bit(stops_, q)) return q == kPastWindow ? q : kUndecided;
    while (q < 64 && (b_[q] == '\r' || b_[q] == '\n' || (with_slash && b_[q] == '/'))) ++q;
    if (q == 64) return kPastWindow;
    // The zero bytes past the end of the text stop the loop there.
    return base_ + q;
  }

  // \s*[\r\n]+|\s+(?!\S)|\s+ at the white-space character o.
  std::size_t spaces(std::size_t o) const {
    const std::size_t q = run_end(space_, o);
    if (q == kPastWindow || !bit(stops_, q)) return q == kPastWindow ? q : kUndecided;
    const std::uint64_t newlines = newline_ & ~(~std::uint64_t{0} << q) >> o << o;
    if (newlines != 0) return base_ + 64 - static_cast<std::size_t>(std::countl_zero(newlines));
    return space_run(o, q);
  }

  // \s+(?!\S)|\s+ over the white-space run [o, q), q an ASCII byte or the
  // end of the text.
  std::size_t space_run(std::size_t o, std::size_t q) const {
    if (base_ + q >= n_ || q - o == 1) return base_ + q;
    return base_ + q - 1;
  }

  void classify() {
    ascii_ = letter_ = upper_ = digit_ = space_ = newline_ = 0;
#if defined(__SSE2__)
    const auto in_range = [](__m128i v, char lo, char hi) {
      // Signed compares: bytes of 0x80 or more are below every ASCII bound.
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), v));
    };
    const auto bits = [](__m128i m, int k) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))} << (16 * k);
    };
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_ + 16 * k));
      ascii_ |= ~bits(v, k) & (std::uint64_t{0xFFFF} << (16 * k));
      letter_ |= bits(in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'), k);
      if constexpr (kPattern == SplitPattern::kC) upper_ |= bits(in_range(v, 'A', 'Z'), k);
      digit_ |= bits(in_range(v, '0', '9'), k);
      const __m128i newline = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
      newline_ |= bits(newline, k);
      space_ |=
          bits(_mm_or_si128(in_range(v, '\t', '\r'), _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))), k);
    }
#else
    for (std::size_t k = 0; k < 64; ++k) {
      const std::uint8_t classes = unicode::kAsciiClasses[b_[k]];
      const std::uint64_t one = std::uint64_t{1} << k;
      if (b_[k] < 0x80) ascii_ |= one;
      if (classes & kLetter) letter_ |= one;
      if (b_[k] >= 'A' && b_[k] <= 'Z') upper_ |= one;
      if (classes & kNumber) digit_ |= one;
      if (classes & kSpace) space_ |= one;
      if (classes & kNewline) newline_ |= one;
    }
#endif
  }

  const unsigned char* t_;
  std::size_t n_;
  const unsigned char* b_ = nullptr;  // the window's 64 bytes: the text's, or pad_
  std::size_t base_ = 0;
  std::size_t limit_ = 0;  // covers() nothing before the first load()
  std::uint64_t ascii_ = 0, letter_ = 0, upper_ = 0, digit_ = 0, space_ = 0, newline_ = 0;
  std::uint64_t other_ = 0, leader_ = 0, stops_ = 0, lower_ = 0;
  unsigned char pad_[64];
};

// Text left from where a window would start, below which Scan reads it.
constexpr std::size_t kShortText = 64;

// How many of the first `limit` bytes at t are ASCII digits, eight at a time.
std::size_t ascii_digits(const unsigned char* t, std::size_t limit) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  std::size_t i = 0;
  while (i + 8 <= limit) {
    std::uint64_t x;
    std::memcpy(&x, t + i, 8);
    // As in skip_ascii_letters: the high bit of each byte of in_range is set
    // iff the byte is '0' to '9' (~x drops bytes of 0x80 or more).
    const std::uint64_t y = x & (0x7F * kOnes);
    const std::uint64_t in_range = (y + (0x80 - '0') * kOnes) & ~(y + (0x7F - '9') * kOnes) & ~x;
    const std::uint64_t outside = ~in_range & (0x80 * kOnes);
    if (outside != 0) return i + static_cast<std::size_t>(std::countr_zero(outside)) / 8;
    i += 8;
  }
  while (i < limit && static_cast<unsigned char>(t[i] - '0') < 10) ++i;
  return i;
}

// The pieces \p{N}{1,3} makes of the run of ASCII digits at `from` (three
// of them at least), each three digits long, onto ends[0, room) as far as
// the run lasts and no piece begins at `stop` or past it; returns where the
// last one ends. The run is measured first and the ends follow by addition:
// found one at a time, each end hung on loads at the one before, and long
// runs of digits split at half the speed. Out of line, so that the loop
// over the other pieces keeps its registers.
[[gnu::noinline]] std::size_t digit_triples(const unsigned char* t, std::size_t size,
                                            std::size_t from, std::size_t* ends, std::size_t room,
                                            std::size_t stop) {
  const std::size_t run = from + ascii_digits(t + from, std::min(size - from, 3 * room));
  std::size_t k = 0;
  do {
    ends[k++] = from += 3;
  } while (k < room && from < stop && run - from >= 3);
  return from;
}

bool ascii_ahead(const unsigned char* t, std::size_t size, std::size_t from) {
  if (size - from < 8) return true;
  std::uint64_t word;
  std::memcpy(&word, t + from, 8);
  return (word & 0x8080808080808080) == 0;
}

struct Tiled {
  std::size_t count;  // of the ends written so far
  std::size_t from;   // the last of them
};

// The pieces from `from` on, cut by Scan, until the text is ASCII again
// where a window would be made, or `capacity` or `stop` is reached. Amid other scripts most
// pieces start with the character that ended the last one's run, which is
// then not read again. A function of its own: inlined, this loop and the
// window's masks crowded each other out of registers.
template <SplitPattern kPattern>
[[gnu::noinline]] Tiled scan_tile(const Scan& scan, const unsigned char* t, std::size_t size,
                                  std::size_t from, std::size_t* ends, std::size_t k,
                                  std::size_t capacity, std::size_t stop) {
  Char first = scan.at(from);
  for (;;) {
    std::size_t end;
    if constexpr (kPattern == SplitPattern::kA) end = scan.pattern_a(from);
    // `first` becomes the character at the piece's end, or kUnread.
    if constexpr (kPattern == SplitPattern::kB) end = scan.pattern_b(from, first, first);
    if constexpr (kPattern == SplitPattern::kC) end = scan.pattern_c(from, first, first);
    ends[k++] = from = end;
    if (k == capacity || from >= stop) break;
    if (t[from] < 0x80 && size - from >= kShortText && ascii_ahead(t, size, from)) break;
    if constexpr (kPattern != SplitPattern::kA) {
      if (first.size == 0) first = scan.at(from);
    }
  }
  return {k, from};
}

template <SplitPattern kPattern>
std::size_t tile_with(const Scan& scan, std::string_view text, std::size_t from, std::size_t* ends,
                      std::size_t capacity, std::size_t span) {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const std::size_t stop = size - from > span ? from + span : size;
  Window<kPattern> window(t, size);
  const auto fast = [&window](std::size_t p) {
    if constexpr (kPattern == SplitPattern::kA) return window.pattern_a(p);
    if constexpr (kPattern == SplitPattern::kB) return window.pattern_b(p);
    if constexpr (kPattern == SplitPattern::kC) return window.pattern_c(p);
  };
  std::size_t k = 0;
  do {
    std::size_t end = kUndecided;
    const std::uint8_t lead = unicode::kAsciiClasses[t[from]];
    if (kPattern != SplitPattern::kA && (lead & kNumber)) {
      // \p{N}{1,3} needs two bytes more at most, not a window.
      end = scan.digits(from, Char{lead, 1});
      // Three ASCII digits with more after them: a run, cut apart at once.
      if (end - from == 3 && t[from + 1] < 0x80 && t[from + 2] < 0x80 && end < size &&
          static_cast<unsigned char>(t[end] - '0') < 10) {
        const std::size_t past = digit_triples(t, size, from, ends + k, capacity - k, stop);
        k += (past - from) / 3;
        from = past;
        if (k == capacity || from >= stop) return k;
        continue;
      }
    } else if (t[from] < 0x80) {
      // A window is made only where the next eight bytes are ASCII: amid
      // other scripts its masks would mostly be left for Scan. Nor is one
      // made over the last few bytes of a text: classifying its 64 bytes (a
      // padded copy there) costs more than Scan spends on the pieces of a
      // short text such as 'hello world'.
      bool covered = window.covers(from);
      if (!covered && size - from >= kShortText && ascii_ahead(t, size, from)) {
        window.load(from);
        covered = true;
      }
      if (covered) {
        end = fast(from);
        // Most ASCII text stays in this loop, one window after another.
        while (end < kPastWindow) {
          ends[k++] = from = end;
          if (k == capacity || from >= stop) return k;
          if (!window.covers(from)) break;
          end = fast(from);
        }
        if (end < kPastWindow) continue;  // past the window: look again from the top
        if (end == kPastWindow && window.base() != from) {
          window.load(from);
          end = fast(from);
        }
      }
    }
    if (end >= kPastWindow) {
      const Tiled tiled = scan_tile<kPattern>(scan, t, size, from, ends, k, capacity, stop);
      k = tiled.count;
      from = tiled.from;
      continue;
    }
    ends[k++] = from = end;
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
      return tile_with<SplitPattern::kA>(scan, text, from, ends, capacity, span);
    case SplitPattern::kB:
      return tile_with<SplitPattern::kB>(scan, text, from, ends, capacity, span);
    case SplitPattern::kC:
      return tile_with<SplitPattern::kC>(scan, text, from, ends, capacity, span);
    case SplitPattern::kNone: break;
  }
  return 0;
}

}  // namespace brasswick::regex_split
