// encode_ordinary, encode (with arbitrary allowed sets) and
// encode_with_special_tokens on valid UTF-8, for every encoding: the ranks
// join back to the input and special tokens are cut where they are allowed.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = brasswick::fuzz::check_encode({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "fuzz_encode: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
