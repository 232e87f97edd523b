#!/bin/bash
# Checks what `cmake --install` and `cpack -G DEB` make of a built tree: the
# program, the menu entry and its command, the icons, AppStream metadata that
# validates, and a Debian package that declares its run-time dependencies.
# Usage: check_packaging.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

id=$(node -e 'console.log(require(process.argv[1]).identifier)' "$src/product.json")
version=$(node -e 'console.log(require(process.argv[1]).version)' "$src/product.json")

echo "== metadata"
appstreamcli validate --no-net --pedantic "$build/packaging/$id.metainfo.xml" || fail "AppStream metadata"
desktop-file-validate "$build/packaging/$id.desktop" || fail "desktop entry"

echo "== cmake --install"
cmake --install "$build" --component app --prefix "$work/root/usr" >/dev/null
root=$work/root
exec_cmd=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$id.desktop")
[ -x "$root/usr/bin/$exec_cmd" ] || fail "the menu entry's command $exec_cmd is not installed"
[ -f "$root/usr/share/metainfo/$id.metainfo.xml" ] || fail "metainfo not installed"
grep -q "^Icon=$id$" "$root/usr/share/applications/$id.desktop" || fail "the menu entry names another icon"
for size in 32 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  if [ ! -f "$png" ]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  # Width and height from the PNG header.
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"

echo "== cpack -G DEB"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = orvanel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for need in libwebkit2gtk-4.1-0 libgtk-3-0 libsoup-3.0-0 libsecp256k1-1 libssl3 libbrotli1 \
  glib-networking fonts-noto-color-emoji bubblewrap xdg-dbus-proxy; do
  echo "$depends" | grep -Eq "(^|, )$need( |,|$)" || fail "the package does not depend on $need"
done
# The notification service is optional: suggested, never required.
echo "$(dpkg-deb -f "$deb" Suggests)" | grep -Eq "(^|, )notification-daemon( |,|$)" ||
  fail "the package does not suggest a notification service"
echo "$depends" | grep -q notification && fail "the package requires a notification service"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/orvanel ./usr/share/applications/$id.desktop ./usr/share/metainfo/$id.metainfo.xml \
  ./usr/share/icons/hicolor/32x32/apps/$id.png ./usr/share/icons/hicolor/128x128/apps/$id.png \
  ./usr/share/icons/hicolor/256x256/apps/$id.png ./usr/share/icons/hicolor/scalable/apps/$id.svg \
  ./usr/lib/orvanel/orvanel-install-update ./usr/share/polkit-1/actions/$id.install-update.policy; do
  echo "$contents" | grep -qx "$f" || fail "the package lacks $f"
done
if echo "$contents" | grep -Ev '^\./usr/(bin|share|lib/orvanel)(/|$)|^\./usr/lib/$|^\./(usr/)?$' | grep -q .; then
  fail "the package holds files outside /usr/bin, /usr/lib/orvanel and /usr/share"
fi
# The update helper runs as root: owned by root and writable by root only.
helper_entry=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/lib/orvanel/orvanel-install-update" {print $1, $2}')
[ "$helper_entry" = "-rwxr-xr-x root/root" ] || fail "the update helper is installed as $helper_entry"

echo "== the menu entry's command starts the program, and opens no inspector port"
dpkg-deb -x "$deb" "$work/unpacked"
mkdir -p "$work/home"
# Two free loopback ports for the inspector variables that WebDriver (and
# anyone else who can set the environment) would use.
read -r inspector_port http_port < <(node -e '
  const net = require("net");
  const take = () => new Promise((r) => { const s = net.createServer(); s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => r(p)); }); });
  Promise.all([take(), take()]).then((p) => console.log(p.join(" ")));')
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Still running when the guard ends it (status 124): it started and did not fail.
set +e
XDG_DATA_HOME=$work/home PATH="$work/unpacked/usr/bin:$PATH" \
  WEBKIT_INSPECTOR_SERVER=127.0.0.1:$inspector_port WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$http_port \
  xvfb-run -a timeout 8 "$exec_cmd" >"$work/run.log" 2>&1 &
runner=$!
opened=""
for _ in $(seq 1 35); do
  sleep 0.2
  for port in "$inspector_port" "$http_port"; do
    if listening "$port"; then opened="$opened $port"; fi
  done
done
wait $runner
status=$?
set -e
if [ $status -ne 124 ]; then
  cat "$work/run.log"
  fail "the program ended with status $status"
fi
[ -z "$opened" ] || fail "the packaged program opened an inspector port:$opened"

if [ $failures -ne 0 ]; then
  echo "$failures packaging check(s) failed"
  exit 1
fi
echo "packaging checks passed"
