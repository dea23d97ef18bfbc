// The engine alone, without Node: the same encodes, decodes and splits that
// bench/run.js measures through the addon, on the same texts, so that the cost
// of the Node boundary shows as the difference. run.js runs this binary with
// --benchmark_format=json and merges the figures into bench/results.json.
//
// The texts come from bench/corpus/ (built by `node bench/corpus.js`), or from
// the folder named by BRASSWICK_BENCH_CORPUS. A text that is missing is
// skipped with a note on stderr.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/core_bpe.h"
#include "core/merge.h"
#include "core/utf8.h"
#include "encodings/catalogue.h"
#include "encodings/embedded.h"
#include "encodings/rank_file.h"

namespace {

using brasswick::CoreBPE;
using brasswick::MergeTiers;
using brasswick::Rank;
using brasswick::set_merge_tiers;

constexpr const char* kTexts[] = {"prose",    "code", "nonlatin",
                                  "cyrillic", "cjk",  "arabic_devanagari"};
// Prefix length used where run.js compares the engine with the addon on one
// text of about 1 MB; both cut at the last line feed before this offset.
constexpr std::size_t kBoundaryBytes = 1000 * 1000;

struct Encoding {
  const char* name;
  brasswick::Result<CoreBPE> (*make)();
  brasswick::RankFile file;
};

constexpr Encoding kEncodings[] = {
    {"cl100k_base", brasswick::cl100k_base, brasswick::RankFile::Cl100kBase},
    {"o200k_base", brasswick::o200k_base, brasswick::RankFile::O200kBase},
    {"r50k_base", brasswick::r50k_base, brasswick::RankFile::R50kBase},
};

std::filesystem::path corpus_dir() {
  if (const char* dir = std::getenv("BRASSWICK_BENCH_CORPUS"); dir && *dir) return dir;
  // This file lives in bench/; the corpus beside it.
  return std::filesystem::path(__FILE__).parent_path() / "corpus";
}

std::map<std::string, std::string>& texts() {
  static std::map<std::string, std::string> loaded;
  return loaded;
}

bool load_text(const std::string& name) {
  std::ifstream in(corpus_dir() / (name + ".txt"), std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  texts()[name] = std::move(data).str();
  return true;
}

std::string_view boundary_prefix(std::string_view text) {
  if (text.size() <= kBoundaryBytes) return text;
  std::size_t cut = text.rfind('\n', kBoundaryBytes - 1);
  return text.substr(0, cut == std::string_view::npos ? kBoundaryBytes : cut + 1);
}

// One encoder per encoding for the whole run, built on first use (after
// main has started, so nothing depends on static initialisation order).
const CoreBPE* encoder(const Encoding& e) {
  static std::map<std::string, std::unique_ptr<CoreBPE>> built;
  static std::mutex lock;
  std::lock_guard guard(lock);
  auto& slot = built[e.name];
  if (!slot) {
    auto made = e.make();
    if (!made) return nullptr;
    slot = std::make_unique<CoreBPE>(std::move(made).value());
  }
  return slot.get();
}

#define BRASSWICK_ENCODER_OR_SKIP(var, e)                  \
  const CoreBPE* var = encoder(e);                         \
  if (!var) {                                              \
    state.SkipWithError("the encoder could not be built"); \
    return;                                                \
  }

void report_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// Times one of the encodes that return a plain rank list.
template <auto Encode>
void encode_with(benchmark::State& state, const Encoding& e, std::string_view text) {
  BRASSWICK_ENCODER_OR_SKIP(bpe, e);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ranks = ((*bpe).*Encode)(text);
    if (!ranks) {
      state.SkipWithError(ranks.error().message.c_str());
      return;
    }
    tokens = ranks.value().size();
    benchmark::DoNotOptimize(ranks.value().data());
  }
  report_bytes(state, text.size());
  state.counters["tokens"] = static_cast<double>(tokens);
}

void encode_ordinary(benchmark::State& state, const Encoding& e, std::string_view text) {
  encode_with<&CoreBPE::encode_ordinary>(state, e, text);
}

void encode_with_special_tokens(benchmark::State& state, const Encoding& e, std::string_view text) {
  encode_with<&CoreBPE::encode_with_special_tokens>(state, e, text);
}

void decode(benchmark::State& state, const Encoding& e, std::string_view text) {
  BRASSWICK_ENCODER_OR_SKIP(bpe, e);
  auto ranks = bpe->encode_ordinary(text);
  if (!ranks) {
    state.SkipWithError(ranks.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto decoded = bpe->decode(ranks.value());
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded.value().data());
  }
  report_bytes(state, text.size());
  state.counters["tokens"] = static_cast<double>(ranks.value().size());
}

void split_by_token_ordinary(benchmark::State& state, const Encoding& e, std::string_view text) {
  BRASSWICK_ENCODER_OR_SKIP(bpe, e);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto pieces = bpe->split_by_token(text, false);
    if (!pieces) {
      state.SkipWithError(pieces.error().message.c_str());
      return;
    }
    tokens = pieces.value().size();
    benchmark::DoNotOptimize(pieces.value().data());
  }
  report_bytes(state, text.size());
  state.counters["tokens"] = static_cast<double>(tokens);
}

// The native floor: touching every input byte once.
void floor_memcpy(benchmark::State& state, std::string_view text) {
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  report_bytes(state, text.size());
}

// UTF-8 validation alone, as every encode call starts with it; `check`
// is check_utf8 or its portable form, so the two compare in one run.
void validate(benchmark::State& state, std::string_view text,
              std::optional<brasswick::Utf8Error> (*check)(std::string_view)) {
  for (auto _ : state) {
    auto error = check(text);
    benchmark::DoNotOptimize(error);
  }
  report_bytes(state, text.size());
}

// A further encoder of an encoding whose tables are already built.
void construct(benchmark::State& state, const Encoding& e) {
  BRASSWICK_ENCODER_OR_SKIP(warm, e);
  benchmark::DoNotOptimize(warm);
  for (auto _ : state) {
    auto made = e.make();
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(&made.value());
  }
}

// What the first encoder of an encoding costs: parse the embedded rank file
// and build the tables (maps, decoder, compiled patterns) from scratch.
void build_tables(benchmark::State& state, const Encoding& e) {
  BRASSWICK_ENCODER_OR_SKIP(bpe, e);
  brasswick::SpecialEncoderMap specials;
  const std::vector<std::string> texts = bpe->special_tokens().value();
  for (const auto& token : texts) {
    auto rank = bpe->encode_with_special_tokens(token);
    if (!rank || rank.value().size() != 1) {
      state.SkipWithError("cannot recover a special token's rank");
      return;
    }
    specials.emplace(token, rank.value()[0]);
  }
  const std::string pattern = e.file == brasswick::RankFile::O200kBase ? brasswick::pattern_c()
                              : e.file == brasswick::RankFile::Cl100kBase
                                  ? std::string(brasswick::kPatternB)
                                  : std::string(brasswick::kPatternA);
  const std::string_view file = brasswick::embedded_rank_file(e.file);
  for (auto _ : state) {
    auto map = brasswick::parse_rank_file(file);
    if (!map) {
      state.SkipWithError(map.error().message.c_str());
      return;
    }
    auto tables = CoreBPE::build_tables(std::move(map).value(), specials, pattern);
    if (!tables) {
      state.SkipWithError(tables.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(tables.value().get());
  }
}

void parse_rank_file(benchmark::State& state, const Encoding& e) {
  const std::string_view file = brasswick::embedded_rank_file(e.file);
  for (auto _ : state) {
    auto map = brasswick::parse_rank_file(file);
    if (!map) {
      state.SkipWithError(map.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(&map.value());
  }
  report_bytes(state, file.size());
}

// Scaling inputs, byte for byte those of bench/common.js (same generators and
// seeds), so that the engine's growth and the addon's compare directly.
struct XorShift {
  std::uint32_t x;
  std::uint32_t operator()() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

std::string shuffled_prose(const std::string& prose) {
  std::vector<std::string_view> lines;
  std::string_view rest = prose;
  for (;;) {
    const std::size_t cut = rest.find('\n');
    lines.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  XorShift next{0x85ebca6bu};
  for (std::size_t i = lines.size() - 1; i > 0; --i) {
    const std::size_t j = next() % (i + 1);
    std::swap(lines[i], lines[j]);
  }
  std::string out;
  out.reserve(prose.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string scaling_input(const std::string& kind, std::size_t bytes) {
  static const std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  if (kind == "prose") {
    static const std::string sample = shuffled_prose(texts()["prose"]);
    while (out.size() < bytes) {
      if (!out.empty()) out.push_back('\n');
      out += sample;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  } else if (kind == "letter") {
    out.assign(bytes, 'a');
  } else if (kind == "spaces") {
    out.assign(bytes, ' ');
  } else if (kind == "base64") {
    XorShift next{0x9e3779b9u};
    out.resize(bytes);
    for (char& c : out) c = kBase64[next() & 63];
  } else if (kind == "digits") {
    XorShift next{0x2545f491u};
    out.resize(bytes);
    for (char& c : out) c = static_cast<char>('0' + next() % 10);
  } else if (kind == "long_words") {
    // Pieces of 41 to 1024 letters, a quarter of them one letter repeated:
    // the medium pieces of the merge at their most expensive.
    XorShift next{0x6c8e9cf5u};
    while (out.size() < bytes) {
      const std::size_t length = 41 + next() % 984;
      const bool run = next() % 4 == 0;
      out.push_back(' ');
      for (std::size_t i = 0; i < length; ++i)
        out.push_back(static_cast<char>('a' + (run ? 0 : next() % 26)));
    }
    out.resize(bytes);
  }
  return out;
}

// Cuts `count` consecutive slices of about `bytes` each from `full`, each on
// character boundaries. Timing a small size on distinct slices keeps the
// tables from looking warmer than they are for real traffic.
std::vector<std::string_view> slices(std::string_view full, std::size_t bytes, std::size_t count) {
  auto continuation = [&](std::size_t at) {
    return at < full.size() && (static_cast<unsigned char>(full[at]) & 0xC0) == 0x80;
  };
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t start = k * bytes;
    std::size_t end = std::min(full.size(), start + bytes);
    while (continuation(start)) ++start;
    while (end > start && continuation(end)) --end;
    out.push_back(full.substr(start, end - start));
  }
  return out;
}

constexpr std::size_t kScalingMax = 10'000'000;

void scaling(benchmark::State& state, const Encoding& e, const std::string& kind,
             std::size_t bytes) {
  BRASSWICK_ENCODER_OR_SKIP(bpe, e);
  static std::map<std::string, std::string> inputs;  // registered benchmarks run one at a time
  auto& full = inputs[kind];
  if (full.empty()) full = scaling_input(kind, kScalingMax);
  const auto parts = slices(full, bytes, std::min<std::size_t>(100, kScalingMax / bytes));
  std::size_t next = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const std::string_view text = parts[next];
    next = (next + 1) % parts.size();
    auto ranks = bpe->encode_ordinary(text);
    if (!ranks) {
      state.SkipWithError(ranks.error().message.c_str());
      return;
    }
    done += text.size();
    benchmark::DoNotOptimize(ranks.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(done));
}

template <typename F>
void add(const std::string& name, F&& fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<F>(fn))->Unit(benchmark::kMillisecond);
}

void register_all() {
  std::vector<std::string> present;
  for (const char* name : kTexts) {
    if (load_text(name)) {
      present.emplace_back(name);
    } else {
      std::fprintf(stderr, "engine_bench: no %s text in %s (run `node bench/corpus.js`); skipped\n",
                   name, corpus_dir().c_str());
    }
  }
  for (const auto& t : present) {
    std::string_view text = texts()[t];
    add("floor_memcpy/" + t, [text](benchmark::State& s) { floor_memcpy(s, text); });
    add("check_utf8/" + t,
        [text](benchmark::State& s) { validate(s, text, brasswick::check_utf8); });
    add("check_utf8_portable/" + t,
        [text](benchmark::State& s) { validate(s, text, brasswick::check_utf8_portable); });
  }
  for (const Encoding& e : kEncodings) {
    const std::string enc = e.name;
    for (const auto& t : present) {
      std::string_view text = texts()[t];
      add("encode_ordinary/" + enc + "/" + t,
          [&e, text](benchmark::State& s) { encode_ordinary(s, e, text); });
      add("encode_with_special_tokens/" + enc + "/" + t,
          [&e, text](benchmark::State& s) { encode_with_special_tokens(s, e, text); });
      add("decode/" + enc + "/" + t, [&e, text](benchmark::State& s) { decode(s, e, text); });
      add("split_by_token_ordinary/" + enc + "/" + t,
          [&e, text](benchmark::State& s) { split_by_token_ordinary(s, e, text); });
      std::string_view prefix = boundary_prefix(text);
      add("encode_ordinary_1mb/" + enc + "/" + t,
          [&e, prefix](benchmark::State& s) { encode_ordinary(s, e, prefix); });
    }
    add("construct/" + enc, [&e](benchmark::State& s) { construct(s, e); });
    add("build_tables/" + enc, [&e](benchmark::State& s) { build_tables(s, e); });
    add("parse_rank_file/" + enc, [&e](benchmark::State& s) { parse_rank_file(s, e); });
  }
  // Growth with input size: every input with cl100k_base and o200k_base
  // (their patterns differ in letters and cut digits alike), and digits with
  // r50k_base, whose pattern takes a whole run of digits as one piece.
  const std::pair<const Encoding*, const char*> rows[] = {
      {&kEncodings[0], "prose"},  {&kEncodings[0], "letter"}, {&kEncodings[0], "base64"},
      {&kEncodings[0], "spaces"}, {&kEncodings[0], "digits"}, {&kEncodings[1], "prose"},
      {&kEncodings[1], "letter"}, {&kEncodings[1], "base64"}, {&kEncodings[1], "spaces"},
      {&kEncodings[1], "digits"}, {&kEncodings[2], "digits"},
  };
  for (const auto& [encoding, kind] : rows) {
    if (std::string(kind) == "prose" && !texts().count("prose")) continue;
    for (std::size_t bytes : {std::size_t{10'000}, std::size_t{100'000}, std::size_t{1'000'000},
                              std::size_t{10'000'000}}) {
      const Encoding& e = *encoding;
      add("scaling/" + std::string(e.name) + "/" + kind + "/" + std::to_string(bytes),
          [&e, k = std::string(kind), bytes](benchmark::State& s) { scaling(s, e, k, bytes); });
    }
  }
  // The merge's tiers, each switched off in turn (merge_tiers/<off>/...):
  // what each one buys on the texts, on random base64 (pieces that never
  // repeat), on words of 41 to 1024 letters and on a long run of digits with
  // r50k_base (one piece of 1 MB).
  struct Variant {
    const char* name;
    MergeTiers tiers;
  };
  const Variant variants[] = {
      {"all", {true, true, true}},
      {"no_scan", {false, true, true}},
      {"no_fetch_ahead", {true, false, true}},
      {"no_memo", {true, true, false}},
      {"no_blocks", {true, true, true, false}},
      {"no_backtrack", {true, true, true, true, false}},
  };
  std::vector<std::tuple<const Encoding*, std::string, std::string_view>> inputs;
  for (const auto& t : present) {
    for (std::size_t k : {std::size_t{0}, std::size_t{1}})
      inputs.emplace_back(&kEncodings[k], t, boundary_prefix(texts()[t]));
  }
  static const std::string base64 = scaling_input("base64", 1'000'000);
  static const std::string digits = scaling_input("digits", 1'000'000);
  static const std::string long_words = scaling_input("long_words", 1'000'000);
  inputs.emplace_back(&kEncodings[0], "base64", base64);
  inputs.emplace_back(&kEncodings[0], "long_words", long_words);
  inputs.emplace_back(&kEncodings[2], "digits", digits);
  for (const Variant& v : variants) {
    for (const auto& [encoding, name, text] : inputs) {
      const Encoding& e = *encoding;
      add("merge_tiers/" + std::string(v.name) + "/" + e.name + "/" + name,
          [&e, text = text, tiers = v.tiers](benchmark::State& s) {
            set_merge_tiers(tiers);
            encode_ordinary(s, e, text);
            set_merge_tiers({});
          });
    }
  }

  // One shared encoder, many threads: each thread encodes the prose prefix.
  if (texts().count("prose")) {
    std::string_view prefix = boundary_prefix(texts()["prose"]);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts = {1, 2, 4};
    if (cores > 4) counts.push_back(cores);
    for (const Encoding& e : kEncodings) {
      if (e.file != brasswick::RankFile::Cl100kBase) continue;
      auto* b = benchmark::RegisterBenchmark(
          ("encode_ordinary_threads/" + std::string(e.name) + "/prose").c_str(),
          [&e, prefix](benchmark::State& s) { encode_ordinary(s, e, prefix); });
      b->Unit(benchmark::kMillisecond)->UseRealTime();
      for (int n : counts) b->Threads(n);
    }
  }
}

}  // namespace

// Weak, so that another benchmark file of this binary may bring its own main
// (BENCHMARK_MAIN) without a clash; the corpus benchmarks are registered there
// too, by the initialiser below.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

namespace {
// Registers before main runs, whichever main it is. Only names and texts are
// prepared here; encoders are built inside the benchmarks.
const bool registered = (register_all(), true);
}  // namespace
