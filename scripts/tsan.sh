#!/usr/bin/env bash
# ThreadSanitizer run of what starts, stops and resynchronises a source while blocks are
# delivered on another thread: the digital-receiver source, the simulated device and the
# replay source in process (the replay's stops from the delivering thread and from another
# thread while the main thread restarts it), and the real program end to end (interrupt,
# block limit and watchdog during a resynchronisation). Separate from scripts/test.sh because the instrumented build of the
# program takes longer than the rest of that script allows.
#
# No suppressions are needed: the TBB loops these runs reach stay inside one stage call,
# and a race reported anywhere fails the run (the program's exit status becomes 66, which
# the end-to-end tests check).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRADAR_WERROR=ON \
      -DRADAR_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j "$jobs" --target test_acquisition test_control radar-acq test_e2e
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build-tsan/tests/test_acquisition --gtest_filter='ZedaControl*:DaqDevice*:SimBoard*:CooperBall*:SimFixture*:ReplayFixture*'
build-tsan/tests/test_control
build-tsan/tests/test_e2e --gtest_filter='ZedaRun.*'
