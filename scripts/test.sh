#!/usr/bin/env bash
# Builds everything and passes the tests: the normal build with warnings as errors (with
# the service units and, as root, the Debian package built, installed and removed), then
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# data tools' tests. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The layout is kept, not only checked in: a C++ file that the checked-in .clang-format
# would change, or Python that black or flake8 would change or flag, fails the run first.
git ls-files -z '*.cpp' '*.h' '*.inc' | xargs -0 clang-format --dry-run --Werror
black --check --quiet --line-length 100 tools bench
/usr/bin/python3 -m flake8 tools bench

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRADAR_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRADAR_SANITIZE=ON \
      -DRADAR_BUILD_BENCH=OFF -DRADAR_WERROR=ON
cmake --build build-asan -j "$jobs"
# The package and unit tests were run on the normal build; they test no code of ours.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'e2e|packaging'

# Debian's interpreter, which has the numpy and matplotlib the install step brought (a
# python3 earlier on PATH may be another installation without them).
if [ -d tools/tests ]; then
  /usr/bin/python3 -m pytest -q tools/tests
fi
