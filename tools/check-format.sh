#!/bin/sh
# Fails when a C++ file in the repository does not follow .clang-format.
set -eu
cd "$(dirname "$0")/.."
git ls-files --cached --others --exclude-standard -- '*.h' '*.cc' | xargs -r clang-format --dry-run --Werror
