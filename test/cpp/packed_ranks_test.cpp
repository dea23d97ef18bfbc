// PackedRanks: each width it picks gives back every rank, wherever a copy
// starts and ends.
#include "core/packed_ranks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brasswick {
namespace {

struct Case {
  std::string name;
  std::vector<Rank> ranks;
  unsigned width;
};

std::vector<Rank> spread(std::size_t size, Rank distinct, Rank top) {
  // Exactly `distinct` ranks: 0 to distinct - 2, and `top`.
  std::mt19937 random(7);
  std::vector<Rank> ranks(size);
  for (std::size_t i = 0; i < size; ++i)
    ranks[i] =
        i + 1 < distinct ? static_cast<Rank>(i) : static_cast<Rank>(random() % (distinct - 1));
  ranks[distinct - 1] = top;
  std::shuffle(ranks.begin(), ranks.end(), random);
  return ranks;
}

std::vector<Case> cases() {
  return {
      {"empty", {}, 24},
      {"one rank many times", std::vector<Rank>(5000, 199'997), 24},  // table outweighs the list
      {"one rank, small table", std::vector<Rank>(5001, 1234), 12},
      {"as many ranks as 12 bits tell apart, an odd count", spread(9'999, 4'096, 5'000), 12},
      {"one rank too many for 12 bits", spread(10'000, 4'097, 5'000), 16},
      {"codes of both bytes", spread(200'000, 40'000, 199'999), 16},
      {"as many ranks as two bytes tell apart", spread(140'000, 65'536, 70'000), 16},
      {"one rank too many for two bytes", spread(140'000, 65'537, 70'000), 24},
      {"ranks of three bytes", spread(50'000, 5'000, (Rank{1} << 24) - 1), 24},
      {"a rank of 32 bits", spread(50'000, 5'000, Rank{1} << 24), 32},
  };
}

TEST(PackedRanks, GivesBackEveryRankAtItsWidth) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Rank> want = c.ranks;
    const PackedRanks packed(c.ranks);
    EXPECT_EQ(packed.width(), c.width);
    EXPECT_TRUE(c.ranks.empty());
    EXPECT_EQ(c.ranks.capacity(), 0u);  // its room is released
    ASSERT_EQ(packed.size(), want.size());
    // Copies of uneven lengths from uneven starts, as the array fill makes.
    std::vector<Rank> got(want.size() + 1, 0xDEADBEEF);
    for (std::size_t at = 0, step = 1; at < want.size(); at += step, step = step * 3 % 1000 + 1)
      packed.unpack(at, std::min(step, want.size() - at), got.data() + at);
    EXPECT_EQ(got.back(), 0xDEADBEEF);
    got.pop_back();
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace brasswick
