#!/bin/sh
# Installs the npm packages exactly as package-lock.json pins them, when
# node_modules is missing or older than the lock. better-sqlite3 (used by the
# test relay) compiles from source against the headers of the Node.js that runs
# it (those of /usr/bin/node in /usr/include/node, those of .node in .node/include/node).
set -eu
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm_config_nodedir=$(dirname "$(dirname "$(command -v node)")") npm ci --no-audit --no-fund
fi
