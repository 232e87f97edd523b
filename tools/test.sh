#!/bin/bash
# Sets up and runs every test: the core under the sanitizers, the full build
# with the host, the interface tests and the checks of formatting.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh

jobs=$(nproc)
# ccache keeps repeated runs on one machine fast; a cold cache only costs its misses.
# Paths are hashed relative to the checkout, so another clone hits the same cache.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

echo "== formatting"
./tools/check-format.sh

echo "== core under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -G Ninja -S . -B build-asan "${launcher[@]}" -DORVANEL_SANITIZE=ON -DORVANEL_HOST=OFF -DORVANEL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L core --output-on-failure -j "$jobs"

echo "== full build and tests"
cmake -G Ninja -S . -B build "${launcher[@]}" -DORVANEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== interface"
npx vitest run --root ui
