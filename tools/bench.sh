#!/bin/bash
# Builds the benchmarks and runs them; every benchmark prints its figures.
# Usage: tools/bench.sh [NAME...]   (default: every benchmark executable)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORVANEL_BENCH=ON >/dev/null
cmake --build build-bench
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(find build-bench/bench -maxdepth 2 -type f -executable -name '*_bench' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  exe=$(find build-bench/bench -maxdepth 2 -type f -executable -name "$name" | head -1)
  echo "== $name"
  "$exe"
done
