// Build step: turns one verified rank file into the image of its token
// tables (core/token_tables.h), which the build embeds into the module, so
// that no process parses or hashes a rank file at run time.
//
//   brasswick_write_tables <rank file> <image file>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/token_tables.h"
#include "encodings/rank_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: brasswick_write_tables <rank file> <image file>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || !text) {
    std::cerr << "brasswick_write_tables: cannot read " << argv[1] << "\n";
    return 1;
  }
  auto map = brasswick::parse_rank_file(text.str());
  if (!map) {
    std::cerr << "brasswick_write_tables: " << argv[1] << ": " << map.error().message << "\n";
    return 1;
  }
  auto tables = brasswick::TokenTables::build(std::move(map).value());
  if (!tables) {
    std::cerr << "brasswick_write_tables: " << argv[1] << ": " << tables.error().message << "\n";
    return 1;
  }
  auto image = tables.value().image();
  if (!image) {
    std::cerr << "brasswick_write_tables: " << argv[1] << ": " << image.error().message << "\n";
    return 1;
  }
  // Written beside the target and renamed, so an interrupted build never
  // leaves a partial image that looks up to date.
  const std::string partial = std::string(argv[2]) + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(image.value().data(), static_cast<std::streamsize>(image.value().size()));
    if (!out) {
      std::cerr << "brasswick_write_tables: cannot write " << partial << "\n";
      return 1;
    }
  }
  if (std::rename(partial.c_str(), argv[2]) != 0) {
    std::cerr << "brasswick_write_tables: cannot rename " << partial << " to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
