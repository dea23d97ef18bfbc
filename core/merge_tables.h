// The tables of the backtracking merge (core/merge.cpp, merge_piece_by_
// backtrack), derived from a rank map alone when the built-in images are
// written: for each token the two tokens its own bytes last join from and
// its longest prefix the merge can give whole, and a trie of every token
// the merge can give, which finds the longest one at a place of a piece in
// one dependent load a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brasswick {

class EncoderMap;

struct MergeTables {
  // Per rank, 16 bytes (a cache line holds four whole). Ranks fit 24 bits
  // (the derivation refuses maps whose ranks do not). By rank, the tokens a
  // text uses most, which rank low, share lines. Numbered in the trie's
  // byte order instead, a script's tokens sat together (1-31 % fewer misses
  // of a 1 MiB L2 on Cyrillic and Arabic text), but the merge then needed
  // the rank beside each number and missed L1 1-13 % more (cachegrind).
  struct Token {
    // left << 8 | the left token's size: the tokens of the last join when
    // this token's own bytes merge (right in `right`). Size 0 for a single
    // byte, and for a token the merge never gives whole (its bytes merge
    // into others), which the trie leaves out.
    std::uint32_t left_size;
    // For a one-byte token, which has no join, the lowest rank of a token
    // whose last join has this byte alone on its left (kNoRank when none):
    // see merge_piece_by_backtrack's lone bytes.
    std::uint32_t right;
    // shorter << 8 | this token's size: shorter is the rank of the longest
    // proper prefix that the merge gives whole, kNoShorter when none.
    std::uint32_t shorter_size;
    // The word of the trie's node that spells this token (0 for a rank the
    // map lacks): the merge walks on from it to rank the spans that begin
    // with it, and so needs no load of the node itself.
    std::uint32_t node_word;
  };
  static constexpr std::uint32_t kNoShorter = 0xFFFFFF;
  static constexpr std::uint32_t kMaxRank = 0xFFFFFE;

  // A double array of every token (whole or not): the child of node s by
  // byte c is node base(s) + c when that node is used and was reached by c.
  // No two nodes with children share a base, so that byte alone tells whose
  // child a node is; a node without children has base 0, whose 256 nodes
  // (the root and its children from node 1 on) none of them can take. The
  // array runs 256 nodes past every base, so a step needs no bounds check.
  struct Node {
    // base << kBaseShift | kWhole (a token the merge gives whole) | kUsed |
    // the byte that leads here; 0 for a free node. The root's is 1 << kBaseShift.
    std::uint32_t word;
    // The token this path spells, else kNoRank. Beside the word: in an array
    // of its own, the walks missed L1 a fifth less on the words, but the
    // ranks they then asked for apart gave that back, and took 14 % more
    // instructions (cachegrind, Cyrillic text with o200k_base).
    std::uint32_t rank;
  };
  static constexpr unsigned kBaseShift = 10;
  static constexpr std::uint32_t kWhole = 1u << 9;
  static constexpr std::uint32_t kUsed = 1u << 8;
  static constexpr std::size_t kMaxNodes = std::size_t{1} << (32 - kBaseShift);

  // Views of the arrays (borrowed from an image, or from Derived below).
  const Token* tokens = nullptr;
  std::size_t token_count = 0;
  const Node* trie = nullptr;
  std::size_t node_count = 0;

  bool empty() const { return tokens == nullptr; }

  struct Derived {
    std::vector<Token> tokens;
    std::vector<Node> trie;
  };
  // The tables of `encoder`'s dense ranks [0, rank_count). Empty when the
  // merge could not use them: a byte without a one-byte token, one-byte
  // tokens that do not rank below every longer one, ranks past kMaxRank,
  // tokens longer than 255 bytes or a trie past kMaxNodes. May throw
  // std::bad_alloc.
  static Derived derive(const EncoderMap& encoder, std::size_t rank_count);
};

}  // namespace brasswick
