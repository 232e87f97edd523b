#!/bin/sh
# Installs the npm packages exactly as package-lock.json pins them, when
# node_modules is missing or older than the lock. better-sqlite3 (used by the
# test relay) compiles from source against the machine's Node.js headers.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm_config_nodedir=/usr npm ci --no-audit --no-fund
fi
