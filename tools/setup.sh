# Sourced by the entry scripts from the checkout's root: installs what
# building, running and testing need, and puts the Node.js fetched into .node/
# (where the machine's is too old) first on PATH for everything they start.
./tools/setup-deps.sh
if [ -x .node/bin/node ]; then
  export PATH="$PWD/.node/bin:$PATH"
fi
./tools/setup-npm.sh
