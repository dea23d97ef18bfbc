// decode's text in the code units of a UTF-16 string, made in one pass over
// the ranks instead of bytes first and units from them after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/core_bpe.h"

namespace brasswick {

// Text that is all ASCII is kept one byte a unit (as Latin-1, which agrees
// with UTF-16 there), any other as UTF-16. Short texts stay in the object.
class DecodedUnits {
 public:
  DecodedUnits() = default;
  DecodedUnits(const DecodedUnits&) = delete;
  DecodedUnits& operator=(const DecodedUnits&) = delete;

  bool narrow() const { return narrow_; }
  const char* bytes() const { return bytes_ ? bytes_.get() : local_bytes_; }
  const char16_t* units() const { return units_ ? units_.get() : local_units_; }
  // Units of the text (bytes when narrow).
  std::size_t size() const { return size_; }
  // Bytes of its UTF-8.
  std::size_t utf8_size() const { return utf8_size_; }
  // Every unit is below 0x100 (the text is Latin-1), narrow or not.
  bool latin1() const { return narrow_ || wide_bits_ < 0x100; }

  // The heap room of a text that is not in the object, handed over to the
  // caller (who frees it with std::free), cut to the text: null when the text
  // is in the object, and then nothing is handed over.
  struct Room {
    void* data = nullptr;
    std::size_t bytes = 0;
  };
  Room release();

 private:
  friend bool decode_units(const CoreBPE& bpe, std::span<const Rank> ranks, DecodedUnits& out,
                           std::size_t max_bytes);
  static constexpr std::size_t kLocal = 256;

  char* byte_room(std::size_t size);
  char16_t* unit_room(std::size_t size);

  struct Free {
    void operator()(void* room) const { std::free(room); }
  };

  bool narrow_ = true;
  std::size_t size_ = 0;
  std::size_t utf8_size_ = 0;
  std::uint32_t wide_bits_ = 0;  // every unit of a wide text or-ed
  // Malloc'd, so that a taker may shrink and free them.
  std::unique_ptr<char[], Free> bytes_;
  std::unique_ptr<char16_t[], Free> units_;
  char local_bytes_[kLocal];
  char16_t local_units_[kLocal];
};

// The text of `ranks` into `out`. False where decode fails (an unknown rank,
// bytes that are not UTF-8, memory): decode then says why; false too, before
// anything is made, for a text of more than `max_bytes` UTF-8 bytes.
bool decode_units(const CoreBPE& bpe, std::span<const Rank> ranks, DecodedUnits& out,
                  std::size_t max_bytes = SIZE_MAX);

}  // namespace brasswick
