#!/bin/bash
# Try Orvanel on one machine, without internet: starts the local relay and two
# windows of the program, each with its own data directory and pointed at that
# relay, so that the two can pair and chat with each other.
#
#   ./tools/try.sh          fresh data in a temporary directory, removed at the end
#   ./tools/try.sh DIR      data kept in DIR (created if missing); running it
#                           again with DIR starts the same two, already paired
#
# Ctrl-C, closing the terminal or closing either window stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/setup.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fi
cmake -G Ninja -S . -B build "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target orvanel
program="$PWD/build/host/orvanel"

if [ $# -ge 1 ]; then
  mkdir -p "$1"
  dir=$(cd "$1" && pwd)
  keep=1
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/orvanel-try.XXXXXX")
  keep=0
fi
mkdir -p "$dir/first" "$dir/second"

pids=()
stopped=0
stop_all() {
  [ "$stopped" = 1 ] && return
  stopped=1
  trap '' INT TERM HUP
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Give each a few seconds to end cleanly, then end it for good.
  for _ in $(seq 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" = 0 ]; then
    rm -rf "$dir"
  else
    echo "The data stays in $dir"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The programs keep the relay address in their state from the first start, so
# a kept directory reuses the port it had before.
port=0
if [ "$keep" = 1 ] && [ -f "$dir/relay.port" ]; then
  port=$(cat "$dir/relay.port")
fi
: >"$dir/relay.out"
node tools/relay.mjs --port "$port" --db "$dir/relay.db" >"$dir/relay.out" 2>"$dir/relay.log" &
pids+=($!)
relay=${pids[0]}
for _ in $(seq 100); do
  grep -q '^listening ' "$dir/relay.out" && break
  if ! kill -0 "$relay" 2>/dev/null; then
    echo "The relay did not start:" >&2
    cat "$dir/relay.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^listening ' "$dir/relay.out"; then
  echo "The relay did not start in time." >&2
  exit 1
fi
port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/relay.out" | head -n 1)
echo "$port" >"$dir/relay.port"
url="ws://127.0.0.1:$port"

for who in first second; do
  XDG_DATA_HOME="$dir/$who" ORVANEL_RELAYS="$url" "$program" >"$dir/$who.log" 2>&1 &
  pids+=($!)
done

cat <<EOF
Orvanel: two windows on the local relay $url
  first window:  data in $dir/first
  second window: data in $dir/second
  relay:         events in $dir/relay.db
  output of each in $dir/*.log

Choose a PIN in each window. In one, start a pairing and copy the invite link;
in the other, paste it; compare the four symbols and accept. Then chat.
Ctrl-C here, or closing either window, stops all three.
EOF

# Returns when either window is closed (or the relay ends); the trap stops the rest.
wait -n "${pids[@]}" || true
