// The four published rank files, embedded byte for byte at build time (see
// encodings/embedded.cpp.in), and the token tables built from them (see
// encodings/embedded_tables.cpp.in). Nothing is read at run time. The
// encoders use only the tables; the rank files are there for what checks or
// measures the tables against them (tests, benchmarks), and are linked only
// into programs that ask for them.
#pragma once

#include <string_view>

namespace brasswick {

enum class RankFile { R50kBase, P50kBase, Cl100kBase, O200kBase };

std::string_view embedded_rank_file(RankFile file);

// The image of a rank file's token tables (TokenTables::view reads it).
std::string_view embedded_table_image(RankFile file);

}  // namespace brasswick
