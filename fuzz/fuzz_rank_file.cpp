// parse_rank_file on arbitrary bytes: a map or an error; an encoder built
// from whatever parses fails cleanly or round-trips.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = brasswick::fuzz::check_rank_file({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "fuzz_rank_file: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
