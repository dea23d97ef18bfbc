// The four published rank files, embedded byte for byte in the module image
// at build time (see encodings/embedded.cpp.in). Nothing is read at run time.
#pragma once

#include <string_view>

namespace brasswick {

enum class RankFile { R50kBase, P50kBase, Cl100kBase, O200kBase };

std::string_view embedded_rank_file(RankFile file);

}  // namespace brasswick
