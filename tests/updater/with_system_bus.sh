#!/bin/sh
# Runs a command with a system message bus and the polkit daemon of its own,
# visible to that command only: in a private mount namespace, a fresh
# /run/dbus holds the bus socket that pkexec connects to. The rest of the
# machine keeps its own /run/dbus (or none).
#
#   with_system_bus.sh COMMAND [ARG...]
#
# With ORVANEL_TEST_POLKIT_ACTION naming a polkit action file, the daemon reads
# that action beside the machine's own (the actions directory is replaced by
# a copy in the namespace only).
#
# Exits 77 (skipped) when it cannot: not root, no mount namespace, or a
# missing program.
set -eu

skip() {
  echo "skipped: $*"
  exit 77
}

if [ -z "${ORVANEL_IN_BUS_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "installing a package needs root"
  for program in unshare dbus-daemon dbus-send pkexec apt-get dpkg-deb; do
    command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
  done
  [ -x /usr/lib/polkit-1/polkitd ] || skip "polkitd is not installed"
  unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace here"
  ORVANEL_IN_BUS_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d)
bus_pid=
polkit_pid=
# Both daemons are children of this shell, which waits for them to end.
cleanup() {
  for pid in $polkit_pid $bus_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p /run/dbus
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
if [ -n "${ORVANEL_TEST_POLKIT_ACTION:-}" ]; then
  mkdir "$work/actions"
  cp /usr/share/polkit-1/actions/*.policy "$work/actions/" 2>/dev/null || true
  cp "$ORVANEL_TEST_POLKIT_ACTION" "$work/actions/"
  mount --bind "$work/actions" /usr/share/polkit-1/actions
fi
dbus-daemon --config-file="$work/bus.conf" --nofork >"$work/bus.log" 2>&1 &
bus_pid=$!
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
polkit_pid=$!

# Ready when the daemon owns its name on the bus.
tries=0
until timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ]; then
    cat "$work/bus.log" "$work/polkitd.log"
    echo "the polkit daemon did not start"
    exit 1
  fi
  sleep 0.1
done

set +e
ORVANEL_TEST_SYSTEM_BUS=1 "$@"
status=$?
set -e
exit $status
