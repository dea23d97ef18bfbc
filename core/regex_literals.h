// Patterns that are nothing but literal alternatives, as the special-token
// pattern of an encoder is: found by comparing bytes, without PCRE2.
// Internal to Regex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The alternatives, ready to search. Not copyable: the index views the texts.
class LiteralSet {
 public:
  explicit LiteralSet(std::vector<std::string> alternatives);
  LiteralSet(const LiteralSet&) = delete;
  LiteralSet& operator=(const LiteralSet&) = delete;

  // The leftmost occurrence of any alternative at or after `from`; at one
  // start the first alternative in pattern order wins, as in a backtracking
  // engine. nullopt when there is none.
  std::optional<Found> find(std::string_view text, std::size_t from) const;

 private:
  std::vector<std::string> alternatives_;
  bool first_byte_[256] = {};
  // For a long list (o200k_harmony has over a thousand special tokens): each
  // text's place in pattern order, and the lengths that occur, so that a
  // start costs one probe per length rather than one comparison per text.
  std::unordered_map<std::string_view, std::size_t> place_;
  std::vector<std::size_t> lengths_;
};

}  // namespace brasswick::regex_literals
