// A hand-written matcher for the three split patterns of the catalogue that
// decides a search whenever every character it has to look at is ASCII, and
// leaves the search to PCRE2 otherwise. Internal to Regex.
#pragma once

#include <cstddef>
#include <string_view>

namespace brasswick::regex_ascii {

enum class SplitPattern {
  kNone,  // not one of the catalogue's split patterns
  kA,     // r50k_base, p50k_base, p50k_edit
  kB,     // cl100k_base
  kC,     // o200k_base
};

// Which catalogue pattern `pattern` is, compared character for character.
SplitPattern recognise(std::string_view pattern);

inline constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);
inline constexpr std::size_t kUndecided = static_cast<std::size_t>(-2);

// The end of the match of `pattern` (not kNone) that PCRE2 would find
// searching `text` from `from` (a character boundary, at most text.size()).
// The three patterns cover every character, so a match always starts at
// `from` itself unless `from` is the end. kNoMatch when there is none;
// kUndecided when the answer depends on a non-ASCII character.
std::size_t match_end(SplitPattern pattern, std::string_view text,
                      std::size_t from);

}  // namespace brasswick::regex_ascii
