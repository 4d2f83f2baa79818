#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs one of them for a bounded time on its seed corpus.
#
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh param 600
#
# TARGET is the name of a fuzz/TARGET_fuzz.cpp. Seeds are read from fuzz/corpus/TARGET/;
# inputs the fuzzer finds interesting go to fuzz/corpus-work/TARGET/ (not committed) and a
# failing input is written to BUILD/artifacts/TARGET/. A fuzz/TARGET.dict is used when it
# exists. The build directory is build-fuzz unless FUZZ_BUILD_DIR says otherwise; inputs
# are at most FUZZ_MAX_LEN bytes (4096).
# Exit status: 0 when the run ended without a finding, non-zero otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
case $seconds in
  '' | *[!0-9]*) echo "SECONDS must be a whole number of seconds, got '$seconds'" >&2; exit 2 ;;
esac
if [ ! -f "fuzz/${target}_fuzz.cpp" ]; then
  echo "no fuzz target '$target': fuzz/${target}_fuzz.cpp does not exist" >&2
  exit 2
fi

build=${FUZZ_BUILD_DIR:-build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -Wno-unknown-warning-option"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DRADAR_BUILD_FUZZ=ON -DRADAR_BUILD_TESTS=OFF -DRADAR_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j 2 "fuzz_${target}"

work="fuzz/corpus-work/${target}"
artifacts="${build}/artifacts/${target}/"
mkdir -p "$work" "$artifacts" "fuzz/corpus/${target}"
args=(-max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-4096}" -print_final_stats=1
      -artifact_prefix="$artifacts")
if [ -f "fuzz/${target}.dict" ]; then args+=(-dict="fuzz/${target}.dict"); fi

ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  "${build}/fuzz/fuzz_${target}" "${args[@]}" "$work" "fuzz/corpus/${target}"
