/*
 * Compares the tables embedded in the program with tables built at run time from the same rank
 * files, and tests the binary image format that carries them. An EncoderMap goes through
 * TokenTables::build to become tables, image() serializes those, and TokenTables::view reads such
 * an image without copying it. The tests cover equal contents, reading in place, copying before a
 * change, refusal of damaged images and sharing between encodings. Images made by the tests go
 * through AlignedImage, because a view requires 64-byte alignment.
 */
#include "core/token_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tables.h"
#include "encodings/catalogue.h"
#include "encodings/embedded.h"
#include "encodings/rank_file.h"

namespace brasswick {
namespace {

struct RankFileCase {
  const char* name;
  RankFile file;
};

constexpr RankFileCase kRankFiles[] = {
    {"r50k_base", RankFile::R50kBase},
    {"p50k_base", RankFile::P50kBase},
    {"cl100k_base", RankFile::Cl100kBase},
    {"o200k_base", RankFile::O200kBase},
};

// Parses and builds in the same two steps for any rank file. The function returns a value, and
// gtest's ASSERT_ macros work only in void functions, so failures are recorded with EXPECT_.
TokenTables built_from_rank_file(RankFile file) {
  Result<EncoderMap> map = parse_rank_file(embedded_rank_file(file));
  EXPECT_TRUE(map.ok());
  Result<TokenTables> tables = TokenTables::build(std::move(map).value());
  EXPECT_TRUE(tables.ok()) << tables.error().message;
  return std::move(tables).value();
}

// The built-in tables are what the loader and the table builder make from
// the same rank file: every entry both ways, every fast path, every decoder
// row, and the image byte for byte.
TEST(BuiltInTokenTables, EqualWhatTheRankFilesBuildEntryByEntry) {
  for (const auto& c : kRankFiles) {
    SCOPED_TRACE(c.name);
    const TokenTables built = built_from_rank_file(c.file);
    Result<TokenTables> embedded_result = embedded_token_tables(c.file);
    ASSERT_TRUE(embedded_result.ok()) << embedded_result.error().message;
    // This refers into embedded_result, which must stay alive for the rest of the loop body.
    const TokenTables& embedded = embedded_result.value();

    ASSERT_EQ(embedded.encoder.size(), built.encoder.size());
    // Lookups run in both directions, so an entry present on one side only, or with another rank,
    // is found. Counting them gives one failure instead of one per entry.
    std::size_t mismatches = 0;
    built.encoder.for_each([&](std::string_view bytes, Rank rank) {
      if (embedded.encoder.find(bytes) != rank) ++mismatches;
    });
    embedded.encoder.for_each([&](std::string_view bytes, Rank rank) {
      if (built.encoder.find(bytes) != rank) ++mismatches;
    });
    EXPECT_EQ(mismatches, 0u);

    for (int byte = 0; byte < 256; ++byte) {
      ASSERT_EQ(embedded.encoder.byte_rank(static_cast<unsigned char>(byte)),
                built.encoder.byte_rank(static_cast<unsigned char>(byte)));
    }
    // Goes through all 65536 two-byte keys with the high byte first: pair 24930 is 0x6162, the key
    // "ab". Pairs without a token must agree too.
    for (int pair = 0; pair < 1 << 16; ++pair) {
      const char bytes[2] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
      ASSERT_EQ(embedded.encoder.pair_rank(bytes), built.encoder.pair_rank(bytes)) << pair;
    }

    ASSERT_EQ(embedded.dense_decoder.size(), built.dense_decoder.size());
    ASSERT_EQ(embedded.dense_is_text.size(), built.dense_is_text.size());
    EXPECT_TRUE(built.sparse_decoder.empty());
    // The two extra ranks lie past the end of the dense decoder, where both sides must still give
    // the same answer. dense_is_text has no such rows, hence the bound check before it is indexed.
    for (Rank rank = 0; rank < built.dense_decoder.size() + 2; ++rank) {
      ASSERT_EQ(embedded.ordinary_bytes(rank), built.ordinary_bytes(rank)) << rank;
      if (rank < built.dense_is_text.size()) {
        ASSERT_EQ(embedded.dense_is_text[rank], built.dense_is_text[rank]) << rank;
      }
    }

    const Result<std::string> image = built.image();
    ASSERT_TRUE(image.ok());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary images.
    EXPECT_TRUE(image.value() == embedded_table_image(c.file));
  }
}

TEST(BuiltInTokenTables, AreReadInPlace) {
  for (const auto& c : kRankFiles) {
    const std::string_view image = embedded_table_image(c.file);
    Result<TokenTables> tables = embedded_token_tables(c.file);
    ASSERT_TRUE(tables.ok());
    const TokenTables& t = tables.value();
    // Tests whether an address falls within the image's bytes; a table that had been copied to the
    // heap would lie outside.
    const auto inside = [&](const void* p) {
      const char* at = static_cast<const char*>(p);
      return at >= image.data() && at < image.data() + image.size();
    };
    EXPECT_TRUE(inside(t.encoder.parts().slots)) << c.name;
    EXPECT_TRUE(inside(t.encoder.parts().pair_ranks)) << c.name;
    EXPECT_TRUE(inside(t.dense_decoder.data())) << c.name;
    EXPECT_TRUE(inside(t.decoder_bytes.data())) << c.name;
  }
}

// An image copied to a 64-byte boundary of a buffer the test owns.
class AlignedImage {
 public:
  // The 64 spare bytes leave room for any shift, which is at most 63. If the buffer starts 16
  // bytes past a boundary, the offset is 48; if it starts on one, the outer remainder turns 64
  // into 0.
  explicit AlignedImage(std::string_view image) : buffer_(image.size() + 64, '\0') {
    const auto base = reinterpret_cast<std::uintptr_t>(buffer_.data());
    offset_ = (64 - base % 64) % 64;
    std::memcpy(buffer_.data() + offset_, image.data(), image.size());
    size_ = image.size();
  }
  char* data() { return buffer_.data() + offset_; }
  // Skipping moves the start forward and keeps the end, so a skip of 8 gives a view that is off
  // the 64-byte boundary.
  std::string_view view(std::size_t skip = 0) const {
    return {buffer_.data() + offset_ + skip, size_ - skip};
  }

 private:
  std::string buffer_;
  // Holds for this buffer's address only; a copied object would have another buffer and might not
  // be aligned.
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Gives ranks 0 to 258 without a gap, so the decoder is dense and an image can be made. The keys
// cover single bytes, pairs, a key over eight bytes, and bytes that are not text.
TokenTables small_tables() {
  EncoderMap map;
  for (int b = 0; b < 256; ++b)
    map.insert_or_assign(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
  map.insert_or_assign("ab", 256);
  map.insert_or_assign("a key longer than eight bytes", 257);
  map.insert_or_assign("\xE4\xB8", 258);  // not UTF-8 on its own
  return TokenTables::build(std::move(map)).value();
}

TEST(TokenTableImage, RoundTripsAndStaysUsableWhenTheViewIsChanged) {
  const std::string image = small_tables().image().value();
  AlignedImage copy(image);
  Result<TokenTables> viewed = TokenTables::view(copy.view());
  ASSERT_TRUE(viewed.ok()) << viewed.error().message;
  TokenTables& t = viewed.value();
  EXPECT_EQ(t.encoder.find("a key longer than eight bytes"), 257u);
  EXPECT_EQ(t.encoder.pair_rank("ab"), 256u);
  EXPECT_EQ(t.ordinary_bytes(258), "\xE4\xB8");
  // The flag is 0 for rank 258, whose bytes are only the beginning of a character, and 1 for the
  // plain text of rank 257.
  EXPECT_EQ(t.dense_is_text[258], 0);
  EXPECT_EQ(t.dense_is_text[257], 1);

  // Changing a map that views an image copies it first; the image (shared
  // with every other view) stays as it was.
  t.encoder.insert_or_assign("ab", 999);
  t.encoder.insert_or_assign("another key past eight bytes", 1000);
  EXPECT_EQ(t.encoder.find("ab"), 999u);
  // Pairs have their own fast path, so the new rank must show up there as well as in find().
  EXPECT_EQ(t.encoder.pair_rank("ab"), 999u);
  EXPECT_EQ(t.encoder.find("a key longer than eight bytes"), 257u);
  EXPECT_EQ(t.encoder.find("another key past eight bytes"), 1000u);
  EXPECT_EQ(std::string(copy.view()), image);
  // A fresh view of the same bytes still finds the old rank, so the change stayed within the one
  // map.
  EXPECT_EQ(TokenTables::view(copy.view()).value().encoder.find("ab"), 256u);
}

TEST(TokenTableImage, RefusesWhatIsNotAnImageOfThisLayout) {
  const std::string image = small_tables().image().value();
  struct Case {
    const char* what;
    std::size_t at;  // byte to change, or npos
    std::size_t skip;
    std::size_t keep;  // bytes kept
  };
  constexpr std::size_t kNone = std::string::npos;
  // Bytes 31 and 47 are the last of their 8-byte words. In little-endian order that is the highest
  // byte, so flipping 0x40 there changes the number by 2^62.
  const Case cases[] = {
      {"a changed magic", 0, 0, kNone},
      {"other element sizes", 8, 0, kNone},
      {"another hash function", 16, 0, kNone},
      {"more entries than slots allow", 31, 0, kNone},
      {"a section past the end", 8 * 5 + 7, 0, kNone},
      {"cut short", kNone, 0, 200},
      {"only part of a header", kNone, 0, 16},
      {"off the 64-byte alignment", kNone, 8, kNone},
  };
  for (const auto& c : cases) {
    AlignedImage copy(image);
    // Flipping a bit guarantees a different byte whatever value was there, which writing a
    // constant would not.
    if (c.at != kNone) copy.data()[c.at] ^= 0x40;
    std::string_view view = copy.view(c.skip);
    if (c.keep != kNone) view = view.substr(0, c.keep);
    EXPECT_FALSE(TokenTables::view(view).ok()) << c.what;
  }
  // The untouched copy must be accepted, which shows that the refusals above don't come from the
  // copying itself.
  AlignedImage intact(image);
  EXPECT_TRUE(TokenTables::view(intact.view()).ok());
}

// Two keys with ranks 0 and 1073741824 would leave a dense decoder almost entirely empty. Building
// and lookup still work for such a map, but image() must return an error.
TEST(TokenTableImage, HoldsDenseDecodersOnly) {
  EncoderMap map;
  map.insert_or_assign("a", 0);
  map.insert_or_assign("b", 1u << 30);
  Result<TokenTables> sparse = TokenTables::build(std::move(map));
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse.value().ordinary_bytes(1u << 30), "b");
  EXPECT_FALSE(sparse.value().image().ok());
}

// p50k_base and p50k_edit differ only in their special tokens; they read one
// copy of the rank file's tables.
TEST(BuiltInTokenTables, AreSharedByTheEncodingsOfOneRankFile) {
  const Result<CoreBPE> base = p50k_base();
  const Result<CoreBPE> edit = p50k_edit();
  ASSERT_TRUE(base.ok() && edit.ok());
  EXPECT_NE(base.value().tables(), edit.value().tables());
  // Compares addresses, not contents: two equal copies of the tables would fail here.
  EXPECT_EQ(base.value().tables()->encoder.parts().slots,
            edit.value().tables()->encoder.parts().slots);
  EXPECT_EQ(base.value().tables()->decoder_bytes.data(),
            edit.value().tables()->decoder_bytes.data());
}

}  // namespace
}  // namespace brasswick
