/*
 * Turns an encoder map into the tables that decode ranks back to bytes, and moves a complete set
 * of tables to and from one flat byte image. build walks the map twice, first to measure it and
 * then to fill the decoder. image writes the arrays behind a header, and view checks such an image
 * and borrows the decoder arrays from it in place, so the image must outlive the tables and stay
 * unchanged. Writer and reader share the section order, element sizes and alignment below, which
 * therefore have to change together.
 */
#include "core/token_tables.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace brasswick {

namespace {

constexpr std::string_view kDuplicateRanks =
    "Encoder and decoder must be of equal length; maybe you had duplicate token indices in your "
    "encoder?";

// --- image layout ---------------------------------------------------------------
// A header, then each array at a 64-byte boundary (the image itself starts at
// one), in the order of Section. Sizes are element counts. The header pins
// everything a reader relies on beyond the counts: the element sizes and the
// hash function, so an image from a build with another layout or hash is
// refused instead of misread.
enum Section : std::size_t {
  kSlots,
  kFilter,
  kLongKeys,
  kByteRanks,
  kPairRanks,
  kDenseDecoder,
  kDecoderBytes,
  kDenseIsText,
  kMergeTokens,
  kMergeTrie,
  kSections,
};

// Indexed by Section, so the entries must keep that order.
constexpr std::array<std::size_t, kSections> kElementBytes = {
    EncoderMap::kSlotBytes,
    sizeof(std::uint64_t),
    1,
    sizeof(Rank),
    sizeof(Rank),
    sizeof(TokenTables::TokenRef),
    1,
    1,
    sizeof(MergeTables::Token),
    sizeof(MergeTables::Node),
};
constexpr std::size_t kAlign = 64;
// Exactly eight characters with no terminating zero, so sizeof is the number of bytes copied and
// compared.
constexpr char kMagic[8] = {'b', 'r', 's', 'w', 't', 'b', 'l', '4'};

// Copied in and out as raw bytes, so field order and widths are part of the format. Four 8-byte
// fields and ten 16-byte sections make 192 bytes, already a multiple of 64, so the first array
// starts at 192.
struct Header {
  char magic[8];
  std::uint64_t element_bytes;  // kElementBytes, 6 bits each
  std::uint64_t hash_probe;
  std::uint64_t entries;
  struct {
    // In bytes from the start of the image, while count is in elements.
    std::uint64_t offset;
    std::uint64_t count;
  } sections[kSections];
};

// Six bits a section, so that all of them fit the word.
static_assert(kSections * 6 <= 64);
// A size of 64 or more would spill into the next section's six bits.
static_assert(std::all_of(kElementBytes.begin(), kElementBytes.end(),
                          [](std::size_t bytes) { return bytes < 64; }));
constexpr std::uint64_t element_bytes_word() {
  std::uint64_t word = 0;
  // Section i takes bits 6i to 6i+5: the 8-byte filter words, section 1, add 8 << 6 = 512.
  for (std::size_t i = 0; i < kSections; ++i) word |= std::uint64_t{kElementBytes[i]} << (6 * i);
  return word;
}

// Hashes of a short and a long key: they differ when the hash does.
std::uint64_t hash_probe() {
  static constexpr char kLong[] = "a key longer than eight bytes";
  return detail::hash_short(0x0123456789ABCDEFull, 8) ^ detail::hash_long(kLong, sizeof kLong - 1);
}

// Rounds up to a multiple of kAlign: 64 stays 64, 65 becomes 128.
std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

Result<TokenTables> TokenTables::build(EncoderMap encoder) {
  try {
    if (encoder.failed()) return out_of_memory();
    TokenTables tables;
    tables.encoder = std::move(encoder);
    const EncoderMap& map = tables.encoder;

    // The first pass finds the greatest rank, which decides between dense and sparse, and the byte
    // total, which sizes the store.
    Rank max_rank = 0;
    std::size_t total_bytes = 0;
    map.for_each([&](std::string_view bytes, Rank rank) {
      max_rank = std::max(max_rank, rank);
      total_bytes += bytes.size();
    });
    // Offsets and sizes are kept in 32 bits and kAbsent.size marks an empty slot, so the bytes and
    // their padding must stay below it. Larger input is reported as an allocation failure.
    if (total_bytes >= kAbsent.size - kCopyPad) return out_of_memory();
    std::vector<char> store;
    store.reserve(total_bytes + kCopyPad);
    // Takes the offset before appending, so tokens lie in the map's iteration order, not by rank.
    auto ref_of = [&](std::string_view bytes) {
      const TokenRef ref{static_cast<std::uint32_t>(store.size()),
                         static_cast<std::uint32_t>(bytes.size())};
      store.insert(store.end(), bytes.begin(), bytes.end());
      return ref;
    };
    // Dense while the array would be no more than about twice the entries.
    const bool dense = map.size() > 0 && max_rank / 2 <= map.size() + 1024;
    bool duplicate = false;
    std::vector<TokenRef> refs;
    if (dense) {
      // Widened before the addition, so the sum is not computed in Rank.
      refs.assign(std::size_t{max_rank} + 1, kAbsent);
      map.for_each([&](std::string_view bytes, Rank rank) {
        TokenRef& slot = refs[rank];
        // A slot already filled means two keys share a rank. The pass still runs to its end, and
        // the error is returned after it.
        if (slot.size != kAbsent.size) duplicate = true;
        slot = ref_of(bytes);
      });
    } else {
      tables.sparse_decoder.reserve(map.size());
      map.for_each([&](std::string_view bytes, Rank rank) {
        if (!tables.sparse_decoder.insert_or_assign(rank, ref_of(bytes)).second) duplicate = true;
      });
    }
    if (duplicate) return Error{std::string(kDuplicateRanks)};
    store.insert(store.end(), kCopyPad, '\0');
    // One flag per dense slot, set when the token's bytes are valid UTF-8 on their own; a token
    // holding part of a character gets 0, as does a rank without a token.
    std::vector<std::uint8_t> is_text(refs.size(), 0);
    for (std::size_t rank = 0; rank < refs.size(); ++rank) {
      const TokenRef ref = refs[rank];
      if (ref.size != kAbsent.size) {
        is_text[rank] =
            !check_utf8(std::string_view(store.data() + ref.offset, ref.size)).has_value();
      }
    }
    // Moved only now, because the loop above still reads both vectors.
    tables.dense_decoder = TableStore<TokenRef>(std::move(refs));
    tables.decoder_bytes = TableStore<char>(std::move(store));
    tables.dense_is_text = TableStore<std::uint8_t>(std::move(is_text));
    return tables;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return Error{std::string("Internal error: ") + e.what()};
  }
}

Result<std::string> TokenTables::image() const {
  // No section holds a sparse decoder, so such tables are refused.
  if (!sparse_decoder.empty()) return Error{"an image holds dense decoders only"};
  try {
    const EncoderMap::Parts parts = encoder.parts();
    // The backtracking merge's tables are made here, once per rank file at
    // build time: deriving them takes seconds.
    const MergeTables::Derived merge = MergeTables::derive(encoder, dense_decoder.size());
    // In Section order. The filter is counted in 64-bit words, and a missing pair table becomes an
    // empty section.
    const std::array<std::pair<const void*, std::size_t>, kSections> arrays = {{
        {parts.slots, parts.slot_count},
        {parts.filter, parts.slot_count * EncoderMap::kFilterBitsPerSlot / 64},
        {parts.long_keys, parts.long_key_bytes},
        {parts.byte_ranks, 256},
        {parts.pair_ranks, parts.pair_ranks == nullptr ? 0 : EncoderMap::kPairRanks},
        {dense_decoder.data(), dense_decoder.size()},
        {decoder_bytes.data(), decoder_bytes.size()},
        {dense_is_text.data(), dense_is_text.size()},
        {merge.tokens.data(), merge.tokens.size()},
        {merge.trie.data(), merge.trie.size()},
    }};
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.element_bytes = element_bytes_word();
    header.hash_probe = hash_probe();
    header.entries = parts.size;
    // Offsets are settled before anything is copied, so the output is allocated once at its full,
    // aligned length.
    std::size_t at = aligned(sizeof header);
    for (std::size_t i = 0; i < kSections; ++i) {
      header.sections[i] = {at, arrays[i].second};
      at = aligned(at + arrays[i].second * kElementBytes[i]);
    }
    // Zero-filled, so the gaps between arrays have fixed contents.
    std::string out(at, '\0');
    std::memcpy(out.data(), &header, sizeof header);
    for (std::size_t i = 0; i < kSections; ++i) {
      // An empty array may have a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (arrays[i].second != 0) {
        std::memcpy(out.data() + header.sections[i].offset, arrays[i].first,
                    arrays[i].second * kElementBytes[i]);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<TokenTables> TokenTables::view(std::string_view image) {
  // Only a failure spells its message (which allocates).
  const auto bad = [] {
    return Error{"Internal error: the built-in token tables do not match this build"};
  };
  Header header;
  if (image.size() < sizeof header) return bad();
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 ||
      header.element_bytes != element_bytes_word() || header.hash_probe != hash_probe()) {
    return bad();
  }
  const char* base = image.data();
  // The arrays are read in place through casts, so offsets that are multiples of 64 align them
  // only if the base is aligned too.
  if (reinterpret_cast<std::uintptr_t>(base) % kAlign != 0) return bad();
  std::array<const char*, kSections> at{};
  for (std::size_t i = 0; i < kSections; ++i) {
    const auto& s = header.sections[i];
    // The offset is tested first so that the subtraction cannot wrap, and dividing avoids overflow
    // from a huge count. With 64 bytes left, a section of 8-byte elements may hold at most 8.
    if (s.offset % kAlign != 0 || s.offset > image.size() ||
        s.count > (image.size() - s.offset) / kElementBytes[i]) {
      return bad();
    }
    at[i] = s.count == 0 ? nullptr : base + s.offset;
  }
  const auto count = [&](Section s) { return static_cast<std::size_t>(header.sections[s].count); };
  // Counts must also agree with each other: one text flag per decoder slot, and merge tokens and
  // trie either both present or both empty.
  if (count(kByteRanks) != 256 ||
      (count(kPairRanks) != 0 && count(kPairRanks) != EncoderMap::kPairRanks) ||
      count(kFilter) * 64 != count(kSlots) * EncoderMap::kFilterBitsPerSlot ||
      count(kDenseIsText) != count(kDenseDecoder) || count(kDecoderBytes) < kCopyPad ||
      (count(kMergeTokens) != 0 && count(kMergeTokens) != count(kDenseDecoder)) ||
      (count(kMergeTokens) == 0) != (count(kMergeTrie) == 0)) {
    return bad();
  }
  EncoderMap::Parts parts;
  parts.slots = at[kSlots];
  parts.slot_count = count(kSlots);
  parts.filter = reinterpret_cast<const std::uint64_t*>(at[kFilter]);
  parts.long_keys = at[kLongKeys];
  parts.long_key_bytes = count(kLongKeys);
  parts.byte_ranks = reinterpret_cast<const Rank*>(at[kByteRanks]);
  parts.pair_ranks = reinterpret_cast<const Rank*>(at[kPairRanks]);
  parts.size = static_cast<std::size_t>(header.entries);
  parts.merge = {reinterpret_cast<const MergeTables::Token*>(at[kMergeTokens]), count(kMergeTokens),
                 reinterpret_cast<const MergeTables::Node*>(at[kMergeTrie]), count(kMergeTrie)};
  // The map can still refuse the parts, which gives the same error as a failed check above.
  std::optional<EncoderMap> map = EncoderMap::view(parts);
  if (!map) return bad();

  TokenTables tables;
  tables.encoder = std::move(*map);
  tables.dense_decoder = TableStore<TokenRef>::borrow(
      reinterpret_cast<const TokenRef*>(at[kDenseDecoder]), count(kDenseDecoder));
  tables.decoder_bytes = TableStore<char>::borrow(at[kDecoderBytes], count(kDecoderBytes));
  tables.dense_is_text = TableStore<std::uint8_t>::borrow(
      reinterpret_cast<const std::uint8_t*>(at[kDenseIsText]), count(kDenseIsText));
  return tables;
}

}  // namespace brasswick
