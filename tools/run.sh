#!/bin/bash
# Sets up, builds and starts Orvanel.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target orvanel
exec ./build/host/orvanel "$@"
