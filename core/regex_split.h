// A hand-written matcher for the three split patterns of the catalogue over
// all of Unicode, with the character classes of core/unicode_tables.h.
// Internal to Regex: for these patterns it answers every search, and PCRE2
// is not involved.
#pragma once

#include <cstddef>
#include <string_view>

namespace brasswick::regex_split {

enum class SplitPattern {
  kNone,  // not one of the catalogue's split patterns
  kA,     // r50k_base, p50k_base, p50k_edit
  kB,     // cl100k_base
  kC,     // o200k_base
};

// Which catalogue pattern `pattern` is, compared character for character.
SplitPattern recognise(std::string_view pattern);

inline constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// The end of the match of `pattern` (not kNone) that a backtracking engine
// with leftmost-first alternation finds searching `text` from `from` (a
// character boundary, at most text.size()). The three patterns cover every
// character, so a match always starts at `from` itself unless `from` is the
// end, where there is none (kNoMatch). None of the patterns looks behind, so
// the text before `from` never matters.
//
// `text` should be valid UTF-8; on any other bytes the result is still a
// non-empty piece within the text (a stray byte counts as a character that is
// no letter, digit or space).
std::size_t match_end(SplitPattern pattern, std::string_view text, std::size_t from);

// The ends of the consecutive matches from `from` (a character boundary
// below text.size()) into `ends`: at most `capacity` (at least 1) of them,
// and none begun once they reach `span` bytes past `from`. Returns how many;
// the last may be text.size(). One call for many short pieces keeps the
// matcher's state in registers between them.
std::size_t tile(SplitPattern pattern, std::string_view text, std::size_t from, std::size_t* ends,
                 std::size_t capacity, std::size_t span);

}  // namespace brasswick::regex_split
