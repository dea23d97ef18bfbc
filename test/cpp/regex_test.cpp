#include "core/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brasswick {
namespace {

// The split patterns exactly as the catalogue hands them to the engine.
constexpr std::string_view kPatternA =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kPatternB =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kPatternC =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

Regex compiled(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  EXPECT_TRUE(regex.ok()) << (regex.ok() ? "" : regex.error().message);
  return std::move(regex).value();
}

// The pieces of a whole-text scan: each search starts where the last ended.
std::vector<std::string> pieces(const Regex& regex, std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto found = regex.find(text, from);
    EXPECT_TRUE(found.ok());
    if (!found.ok() || !found.value()) break;
    const Match m = *found.value();
    if (m.end == m.start) break;
    out.emplace_back(text.substr(m.start, m.end - m.start));
    from = m.end;
  }
  return out;
}

TEST(RegexCompile, ReportsTheEngineMessage) {
  const auto regex = Regex::compile("(?i:'s");
  ASSERT_FALSE(regex.ok());
  EXPECT_EQ(regex.error().message, "missing closing parenthesis");
}

TEST(RegexFind, SplitsWithTheCataloguePatterns) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {kPatternA, "hello world", {"hello", " world"}},
      {kPatternA, "a  b", {"a", " ", " b"}},
      {kPatternB, "<|endoftext|>", {"<|", "endoftext", "|>"}},
      {kPatternB, "hello <|endoftext|>", {"hello", " <|", "endoftext", "|>"}},
      {kPatternC, "hello world", {"hello", " world"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pieces(compiled(c.pattern), c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace brasswick
