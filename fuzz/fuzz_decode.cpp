// decode and decode_bytes of arbitrary rank lists, for every encoding: the
// text, or exactly the error that the ranks call for.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = brasswick::fuzz::check_decode({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "fuzz_decode: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
