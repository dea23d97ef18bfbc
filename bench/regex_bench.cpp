// Split-pattern matching alone: a whole-text scan of each catalogue pattern
// with each engine, over the texts in bench/corpus/ (`node bench/corpus.js`).
// Run: build/brasswick_bench --benchmark_filter=regex_scan
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/regex.h"
#include "encodings/catalogue.h"

namespace {

using brasswick::Regex;

// Reads the text as raw bytes. A file that cannot be opened gives an empty string, which
// register_scans takes as missing.
std::string read_corpus(const char* name) {
  const auto path =
      std::filesystem::path(__FILE__).parent_path() / "corpus" / (std::string(name) + ".txt");
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void scan(benchmark::State& state, const Regex& regex, const std::string& text) {
  std::size_t pieces = 0;
  for (auto _ : state) {
    // Reset on each pass, so that after the loop it holds the count of one pass, which the counter
    // below multiplies by the iterations.
    pieces = 0;
    std::size_t from = 0;
    while (from < text.size()) {
      auto found = regex.find(text, from);
      // An error and the lack of a further match both end the pass.
      if (!found.ok() || !found.value()) break;
      // An empty match must still move the scan on, or the loop would not end: from 5, a match
      // 5..8 continues at 8 and an empty one at 6.
      from = found.value()->end > found.value()->start ? found.value()->end : from + 1;
      ++pieces;
    }
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  // The rate is pieces per second and the inversion makes it seconds per piece: 10 iterations of
  // 1000 pieces in 1 ms give 1e-7, which is 100 ns.
  state.counters["ns_per_piece"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(pieces),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same scan as the encoders walk it: pieces in batches of 64.
void tile_scan(benchmark::State& state, const Regex& regex, const std::string& text) {
  std::size_t pieces = 0;
  std::size_t ends[64];
  for (auto _ : state) {
    pieces = 0;
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t count = regex.tile(text, from, ends, 64, 1024);
      // Without this stop a zero count would index before the start of ends.
      if (count == 0) break;
      // The ends are offsets into the whole text, not relative to from, so the last one is where
      // the next batch starts.
      from = ends[count - 1];
      pieces += count;
    }
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["ns_per_piece"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(pieces),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void register_scans() {
  struct Engine {
    const char* name;
    Regex::Engine engine;
  };
  static const Engine engines[] = {
      {"auto", Regex::Engine::kAuto},
      {"pcre2", Regex::Engine::kPcre2},
      {"interpreter", Regex::Engine::kInterpreter},
  };
  struct Pattern {
    const char* name;
    std::string text;
  };
  static const Pattern patterns[] = {
      {"r50k_base", std::string(brasswick::kPatternA)},
      {"cl100k_base", std::string(brasswick::kPatternB)},
      {"o200k_base", brasswick::pattern_c()},
  };
  for (const char* corpus : {"prose", "code", "nonlatin", "cyrillic", "cjk", "arabic_devanagari"}) {
    auto* text = new std::string(read_corpus(corpus));  // lives as long as the benchmarks
    if (text->empty()) {
      std::fprintf(
          stderr, "regex_bench: no %s text in bench/corpus (run `node bench/corpus.js`); skipped\n",
          corpus);
      continue;
    }
    for (const Pattern& p : patterns) {
      for (const Engine& e : engines) {
        auto compiled = Regex::compile(p.text, e.engine);
        // A pattern that an engine cannot compile gets no benchmark and no note.
        if (!compiled.ok()) continue;
        // Never deleted: the lambdas keep the bare pointer and run from main, long after this
        // function has returned. The tile benchmark shares the same object.
        auto* regex = new Regex(std::move(compiled).value());
        const std::string name = std::string("regex_scan/") + p.name + "/" + e.name + "/" + corpus;
        benchmark::RegisterBenchmark(name.c_str(), [regex, text](benchmark::State& s) {
          scan(s, *regex, *text);
        })->Unit(benchmark::kMillisecond);
        if (regex->tiles()) {
          const std::string tiled = std::string("regex_scan/") + p.name + "/tile/" + corpus;
          benchmark::RegisterBenchmark(tiled.c_str(), [regex, text](benchmark::State& s) {
            tile_scan(s, *regex, *text);
          })->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

// The comma expression runs register_scans during static initialisation, so the texts are read and
// the patterns compiled before main parses its arguments, even when the filter selects none of
// these scans.
const bool registered = (register_scans(), true);

}  // namespace

// Weak, like the other benchmark file's: whichever main the link keeps runs
// every registered benchmark.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
