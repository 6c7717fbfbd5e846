#!/usr/bin/env bash
# Builds one libFuzzer binary per file reader (fuzz_*.cpp; clang, ASan + UBSan) and runs each for a
# bounded time.
#   zentrel/fuzz/run.sh [SECONDS_PER_TARGET] [--peers]   fuzz every target
#   zentrel/fuzz/run.sh --merge                          fold new coverage into the committed corpus
# Seeds: the committed corpus (zentrel/fuzz/corpus/TARGET) and the bad-input corpus (tests/data/bad);
# with --peers also files written by our writers, VTK and meshio (make_seeds.py, needs build/dev).
# Inputs that reach new code are kept in build/fuzz/corpus/TARGET between runs; findings go to
# build/fuzz/crashes/TARGET and fail the run.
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
CXX=clang++-14
if ! command -v "$CXX" >/dev/null 2>&1 || [ ! -d /usr/lib/llvm-14/lib/clang ] ||
   ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: installing clang-14 and its runtime libraries"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
fi

mkdir -p "$OUT/obj"
FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -I.)
SOURCES=(zentrel/mesh/*.cpp zentrel/io/*.cpp zentrel/io/vtk_io/*.cpp zentrel/tools/parallel.cpp)
objs=()
pending=0
status=0
for src in "${SOURCES[@]}"; do
  obj="$OUT/obj/$(echo "$src" | tr / _).o"
  objs+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find zentrel -name '*.hpp' -newer "$obj" -print -quit)" ]; then
    "$CXX" "${FLAGS[@]}" -c "$src" -o "$obj.tmp" && mv "$obj.tmp" "$obj" &
    pending=$((pending + 1))
    if ((pending >= JOBS)); then wait -n || status=1; pending=$((pending - 1)); fi
  fi
done
while ((pending > 0)); do wait -n || status=1; pending=$((pending - 1)); done
((status == 0)) || { echo "fuzz: compilation failed" >&2; exit 1; }
LIBS=(-lz -llz4 -llzma -lyaml -lpugixml -lsimdjson)

TARGETS=()
for f in zentrel/fuzz/fuzz_*.cpp; do
  t="$(basename "$f" .cpp)"; TARGETS+=("${t#fuzz_}")
done
declare -A EXT=([json]=json [yaml]=yaml [vtk_legacy]=vtk [vtu]=vtu)

for target in "${TARGETS[@]}"; do
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "zentrel/fuzz/fuzz_$target.cpp" "${objs[@]}" "${LIBS[@]}" -o "$OUT/fuzz_$target"
done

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
