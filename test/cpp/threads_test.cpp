/*
 * Runs encoding, decoding and splitting on eight threads at once and compares the outcome with
 * results computed beforehand on one thread. The expected values are complete before the first
 * thread starts and are only read afterwards. Threads count their mismatches, and the main thread
 * reports them after joining.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/core_bpe.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

// Texts that differ per thread so that threads never share a result.
std::string text_for(std::size_t thread, std::size_t round) {
  // The text depends only on the two arguments, because the test builds it once for the expected
  // values and again inside the thread.
  std::string text = "Thread " + std::to_string(thread) + " round " + std::to_string(round) +
                     ": naïve café, 日本語, 😀 <|endoftext|> ";
  // The run length varies with both arguments: thread 1, round 0 gets 37 spaces, and thread 2,
  // round 5 gets 79 times "z".
  text += std::string((thread * 37 + round) % 200, thread % 2 ? ' ' : 'z');
  text += "it's done\r\n";
  return text;
}

TEST(Threads, OneEncoderServesManyThreadsWithSingleThreadedResults) {
  const CoreBPE bpe = cl100k_base().value();
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kRounds = 60;
  struct Expected {
    std::vector<Rank> ordinary;
    std::vector<Rank> special;
    std::string decoded;
  };
  std::vector<std::vector<Expected>> expected(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t r = 0; r < kRounds; ++r) {
      const std::string text = text_for(t, r);
      // The text itself is the expected decoding, since decoding the ranks from
      // encode_with_special_tokens must give it back.
      expected[t].push_back(
          {bpe.encode_ordinary(text).value(), bpe.encode_with_special_tokens(text).value(), text});
    }
  }
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // A copy shares the tables: copies and the original may run at once.
      const CoreBPE mine = t % 2 ? bpe : CoreBPE(bpe.tables());
      for (std::size_t r = 0; r < kRounds; ++r) {
        const std::string text = text_for(t, r);
        const Expected& want = expected[t][r];
        Result<std::vector<Rank>> ordinary = mine.encode_ordinary(text);
        Result<std::vector<Rank>> special = mine.encode_with_special_tokens(text);
        // Decoding starts from the expected ranks, so an encoding mismatch is not counted again
        // here.
        Result<std::string> decoded = mine.decode(want.special);
        Result<std::vector<std::string>> split = mine.split_by_token(text, true);
        if (!ordinary.ok() || ordinary.value() != want.ordinary) ++mismatches[t];
        if (!special.ok() || special.value() != want.special) ++mismatches[t];
        if (!decoded.ok() || decoded.value() != want.decoded) ++mismatches[t];
        if (!split.ok() || split.value().size() != want.special.size()) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace brasswick
