// Replays the committed fuzz inputs through the fuzzers' own checks: the seed
// corpora and every input that once broke a check (fuzz/regressions/<target>/).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/checks.h"

namespace brasswick::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  std::string (*check)(Bytes);
  // Paths are relative to the source tree; inputs() puts BRASSWICK_SOURCE_DIR in front of them.
  std::vector<const char*> dirs;
};

std::vector<fs::path> inputs(const std::vector<const char*>& dirs) {
  std::vector<fs::path> files;
  for (const char* dir : dirs) {
    const fs::path at = fs::path(BRASSWICK_SOURCE_DIR) / dir;
    // A missing directory adds no files, whereas directory_iterator would throw on it, so a target
    // may lack one of its two directories.
    if (!fs::is_directory(at)) continue;
    // A .gitkeep must not count as an input, or a directory holding nothing else would satisfy the
    // emptiness check in the test.
    for (const auto& entry : fs::directory_iterator(at))
      if (entry.is_regular_file() && entry.path().filename() != ".gitkeep")
        files.push_back(entry.path());
  }
  return files;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, PassTheirCheck) {
  const auto files = inputs(GetParam().dirs);
  // Without this, a wrong path or an empty corpus would pass, because the loop below would run no
  // checks.
  EXPECT_FALSE(files.empty());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators hand over the raw bytes, including whitespace that formatted reading
    // would skip; the {} is the end iterator.
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(GetParam().check(data), "") << file;
  }
}

// The encode, split and pattern targets share the text corpus but keep separate regression
// directories. The last argument turns the target's name into the test name, so names must stay
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Corpora, FuzzInputs,
    ::testing::Values(
        Target{"decode", check_decode, {"fuzz/corpus/decode", "fuzz/regressions/decode"}},
        Target{"encode", check_encode, {"fuzz/corpus/text", "fuzz/regressions/encode"}},
        Target{"split", check_split, {"fuzz/corpus/text", "fuzz/regressions/split"}},
        Target{
            "rank_file", check_rank_file, {"fuzz/corpus/rank_file", "fuzz/regressions/rank_file"}},
        Target{"merge", check_merge, {"fuzz/corpus/merge", "fuzz/regressions/merge"}},
        Target{"pattern", check_pattern, {"fuzz/corpus/text", "fuzz/regressions/pattern"}}),
    [](const auto& target) { return std::string(target.param.name); });

// Texts the fuzzers reach only by luck: the checks must hold on them too.
TEST(FuzzChecks, HoldOnDegenerateTexts) {
  // The explicit length 18 keeps the NUL bytes: 4 before the marker, 13 for the marker and 1 after
  // it. Without it the string would end after "a".
  const std::string texts[] = {
      std::string(20000, ' '),
      std::string(20000, '\n'),
      std::string(5000, 'a') + "'s",
      "\xF0\x9F\x98\x80<|endoftext|><|endoftext|>\xE5\xAD\x97",
      std::string("a\0b\0<|endoftext|>\0", 18),
      "<|endoftext<|endoftext|>|>",
  };
  for (const auto& text : texts) {
    for (std::uint8_t selector = 0; selector < 10; ++selector) {
      std::vector<std::uint8_t> data = {selector, 0xFF};
      data.insert(data.end(), text.begin(), text.end());
      EXPECT_EQ(check_encode(data), "") << int{selector};
      // check_split gets the buffer from its second byte on, so it sees 0xFF and the text but not
      // the selector.
      EXPECT_EQ(check_split(std::span(data).subspan(1)), "") << int{selector};
    }
  }
}

}  // namespace
}  // namespace brasswick::fuzz
