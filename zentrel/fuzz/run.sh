#!/usr/bin/env bash
# Builds one libFuzzer binary per file reader (fuzz_*.cpp; the library's CMake targets built by clang
# with ASan + UBSan, option ZENTRA_FUZZ) and runs each for a bounded time.
#   zentrel/fuzz/run.sh [SECONDS_PER_TARGET] [--peers]   fuzz every target
#   zentrel/fuzz/run.sh --merge                          fold new coverage into the committed corpus
# Seeds: the committed corpus (zentrel/fuzz/corpus/TARGET) and the bad-input corpus (tests/data/bad; for
# the .pvtu target its .vtu files and tests/data/variants too, as pieces);
# with --peers also files written by our writers, VTK and meshio (make_seeds.py, needs build/dev).
# Inputs that reach new code are kept in build/fuzz/corpus/TARGET between runs; findings go to
# build/fuzz/crashes/TARGET and fail the run. A finding, once mended, goes into the committed corpus
# (zentrel/fuzz/corpus/TARGET), which ctest replays through the same target in every build
# (zentrel/fuzz/replay.cpp), so it stays a regression test.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_TARGET=60
PEERS=0
MERGE=0
for a in "$@"; do
  case "$a" in
    --peers) PEERS=1 ;;
    --merge) MERGE=1 ;;
    *) SECONDS_PER_TARGET="$a" ;;
  esac
done
OUT="${FUZZ_OUT:-build/fuzz}"
JOBS="${JOBS:-2}"
# Any clang of at least version 16 (C++20 as the library uses it) with its libFuzzer runtime: $CXX if
# it is one, else clang++, else the newest clang++-N; else the newest clang Debian has is installed.
MIN_CLANG=16
find_clang() {
  local c major
  for c in "${CXX:-}" clang++ $(compgen -c clang++- | sort -t- -k2 -n -r | uniq); do
    [ -n "$c" ] && command -v "$c" >/dev/null 2>&1 || continue
    major="$("$c" --version 2>/dev/null | sed -nE 's/.*clang version ([0-9]+).*/\1/p' | head -n1)"
    [ -n "$major" ] && ((major >= MIN_CLANG)) || continue
    # The runtime is there when a fuzzer links.
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
      "$c" -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null || continue
    command -v "$c"; return 0
  done
  return 1
}
if ! CLANG="$(find_clang)"; then
  v="$(apt-cache search --names-only '^clang-[0-9]+$' | sed -E 's/^clang-([0-9]+) .*/\1/' | sort -n | tail -n1)"
  [ -n "$v" ] && ((v >= MIN_CLANG)) || { echo "fuzz: no clang $MIN_CLANG or later available" >&2; exit 1; }
  echo "fuzz: installing clang-$v and its runtime libraries"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "clang-$v" "libclang-rt-$v-dev" >/dev/null
  CLANG="$(find_clang)" || { echo "fuzz: no clang with libFuzzer" >&2; exit 1; }
fi

# The targets are CMake targets of the library itself (option ZENTRA_FUZZ): no source list here.
cmake -S . -B "$OUT/build" -G Ninja -DCMAKE_CXX_COMPILER="$CLANG" -DZENTRA_FUZZ=ON -DZENTRA_PYTHON=OFF \
  -DZENTRA_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build "$OUT/build" -j "$JOBS" >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; echo "fuzz: build failed" >&2; exit 1; }
status=0

TARGETS=()
for f in zentrel/fuzz/fuzz_*.cpp; do
  t="$(basename "$f" .cpp)"; TARGETS+=("${t#fuzz_}")
  ln -sf "build/fuzz_${t#fuzz_}" "$OUT/fuzz_${t#fuzz_}"
done
declare -A EXT=([json]=json [yaml]=yaml [vtk_legacy]=vtk [vtu]=vtu [pvtu]=pvtu [msh]=msh)

if ((MERGE)); then
  # Only inputs that reach new edges (hit counts aside) join the committed corpus, which stays small.
  for target in "${TARGETS[@]}"; do
    mkdir -p "zentrel/fuzz/corpus/$target"
    "$OUT/fuzz_$target" -merge=1 -use_counters=0 -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=65536 \
      "zentrel/fuzz/corpus/$target" "$OUT/corpus/$target" $([ -d "$OUT/seeds/$target" ] && echo "$OUT/seeds/$target") \
      >"$OUT/merge_$target.log" 2>&1
    echo "fuzz: $target corpus: $(ls "zentrel/fuzz/corpus/$target" | wc -l) files"
  done
  exit 0
fi

rm -rf "$OUT/seeds"
mkdir -p "$OUT/seeds"
if ((PEERS)); then
  PYTHONPATH=build/dev .venv/bin/python zentrel/fuzz/make_seeds.py "$OUT/seeds"
fi
for target in "${TARGETS[@]}"; do
  mkdir -p "$OUT/seeds/$target"
  if [ -n "${EXT[$target]:-}" ]; then
    for f in tests/data/bad/*."${EXT[$target]}"; do cp "$f" "$OUT/seeds/$target/bad_$(basename "$f")"; done
  fi
done
# The .pvtu target reads an index followed by its pieces, each after a line "@piece": every bad or
# variant .vtu file is also a seed as the one piece of a sound index.
if [ -d "$OUT/seeds/pvtu" ]; then
  for f in tests/data/bad/*.vtu tests/data/variants/*.vtu; do
    { printf '<VTKFile type="PUnstructuredGrid"><PUnstructuredGrid><Piece Source="p0.vtu"/></PUnstructuredGrid>'
      printf '</VTKFile>\n@piece\n'; cat "$f"; } >"$OUT/seeds/pvtu/piece_$(basename "$f")"
  done
fi

for target in "${TARGETS[@]}"; do
  mkdir -p "$OUT/corpus/$target" "$OUT/crashes/$target"
  seeds=("$OUT/seeds/$target")
  [ -d "zentrel/fuzz/corpus/$target" ] && seeds+=("zentrel/fuzz/corpus/$target")
  log="$OUT/fuzz_$target.log"
  if ! "$OUT/fuzz_$target" "$OUT/corpus/$target" "${seeds[@]}" -max_total_time="$SECONDS_PER_TARGET" \
       -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=65536 \
       -artifact_prefix="$OUT/crashes/$target/" -print_final_stats=1 >"$log" 2>&1; then
    echo "fuzz: $target FAILED, see $log; reproduce with $OUT/fuzz_$target $OUT/crashes/$target/<file>"
    status=1
  fi
  runs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  cov=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/')
  echo "fuzz: $target ${SECONDS_PER_TARGET}s: ${runs:-?} executions, ${cov:-? coverage}," \
       "$(ls "$OUT/crashes/$target" | wc -l) findings, corpus $(ls "$OUT/corpus/$target" | wc -l)"
done
exit $status
