#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for a
# bounded time. Crashing inputs land in $build/artifacts/; the growing corpus
# in $build/corpus/<target>/ is kept between runs.
#
#   scripts/fuzz.sh [seconds per target] [target ...]      targets: decode encode split rank_file merge pattern
#   FUZZ_FORKS=4 scripts/fuzz.sh 600 encode                 four processes for one target
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRASSWICK_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode encode split rank_file merge pattern)

if ! command -v clang++ >/dev/null 2>&1 ||
   [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  echo "fuzz.sh: needs clang with libFuzzer (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
headers="$(cd "$root" && node -p "require('node-api-headers').include_dir")"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DBRASSWICK_FUZZ=ON \
  -DBRASSWICK_BUILD_TESTS=OFF -DBRASSWICK_BUILD_BENCH=OFF -DBRASSWICK_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_API_HEADERS_DIR="$headers" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/text"
  case "$target" in
    rank_file) seeds="$root/fuzz/corpus/rank_file" ;;
    decode) seeds="$root/fuzz/corpus/decode" ;;
    merge) seeds="$root/fuzz/corpus/merge" ;;
  esac
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  fork=()
  [ -n "${FUZZ_FORKS:-}" ] && fork=(-fork="$FUZZ_FORKS" -ignore_crashes=0)
  echo "== fuzz_$target for ${seconds}s"
  "$build/fuzz/fuzz_$target" "${fork[@]}" -max_total_time="$seconds" -max_len=4096 \
    -rss_limit_mb=4096 -timeout=30 -dict="$root/fuzz/tokens.dict" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" "$seeds" || status=1
done
exit $status
