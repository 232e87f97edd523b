#!/bin/sh
# Installs the Debian packages needed to build, run and test Orvanel.
# Only packages that are missing are installed; safe to run repeatedly.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev glib-networking
  libsecp256k1-dev libssl-dev nlohmann-json3-dev libbrotli-dev libdbus-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xclip webkit2gtk-driver fonts-noto-color-emoji
  python3 ccache openssl imagemagick librsvg2-bin minisign appstream desktop-file-utils pkexec polkitd dbus-daemon dbus-bin"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# Node.js and npm: use the machine's own when it has them (a separately
# installed Node.js conflicts with Debian's npm package).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing="$missing nodejs npm"
fi

if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
