// Patterns that are nothing but literal alternatives, as the special-token
// pattern of an encoder is: found by comparing bytes, without PCRE2.
// Internal to Regex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brasswick::regex_literals {

// The alternatives of `pattern` when it is non-empty literal texts joined by
// '|', with every character that could mean more than itself escaped by a
// backslash (#$()*+.?[\]^{|} as the encoder escapes them) and the whole
// valid UTF-8; nullopt for any other pattern, which PCRE2 then compiles.
std::optional<std::vector<std::string>> recognise(std::string_view pattern);

struct Found {
  std::size_t start;
  std::size_t end;
};

// The leftmost occurrence of any alternative at or after `from`; at one
// start the first alternative in pattern order wins, as in a backtracking
// engine. nullopt when there is none.
std::optional<Found> find(const std::vector<std::string>& alternatives, std::string_view text,
                          std::size_t from);

}  // namespace brasswick::regex_literals
