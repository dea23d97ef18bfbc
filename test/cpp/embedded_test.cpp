/*
 * Pins the four embedded rank files to their exact byte sizes, their opening line and a closing
 * newline, so that a truncated, padded or swapped copy fails here.
 */
#include "encodings/embedded.h"

#include <gtest/gtest.h>

namespace brasswick {
namespace {

TEST(EmbeddedRankFiles, HoldThePublishedBytes) {
  struct Case {
    RankFile file;
    std::size_t bytes;
  };
  const Case cases[] = {
      {RankFile::R50kBase, 835554},
      {RankFile::P50kBase, 836186},
      {RankFile::Cl100kBase, 1681126},
      {RankFile::O200kBase, 3613922},
  };
  for (const auto& c : cases) {
    const std::string_view text = embedded_rank_file(c.file);
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_EQ(text.substr(0, 7), "IQ== 0\n");
    EXPECT_EQ(text.back(), '\n');
  }
}

}  // namespace
}  // namespace brasswick
