#!/usr/bin/env bash
# Runs a command beside a private avahi-daemon: in new network, mount and PID namespaces with
# their own system D-Bus, so nothing is announced on the machine's real network and nothing
# outlives the run. Besides loopback, a veth pair gives the daemon a second link, so every
# service is reported on several interfaces and address families, as on a real LAN. The PID
# namespace has its own /proc, where LeakSanitizer looks up the test's threads by its own PID.
# Exits 77 (skipped) when the namespaces cannot be made here; under CI (CI set) that is a
# failure (exit 1) instead, since a skip there would hide that the tests never ran.
set -euo pipefail

skip() {
  if [ -n "${CI:-}" ]; then
    echo "FAILED: $* (the DNS-SD tests need a private network namespace; CI is set)" >&2
    exit 1
  fi
  echo "SKIPPED: $* (the DNS-SD tests need a private network namespace)"
  exit 77
}

if [ "${1:-}" != "--inside" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || skip "not running as root"
  for tool in unshare ip dbus-daemon avahi-daemon; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare -n -m -p -f true 2>/dev/null || skip "namespaces are not available"
  exec unshare -n -m -p -f --mount-proc --propagation private "$0" --inside "$@"
fi
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Private /run/dbus and /run/avahi-daemon (a private /run when either is missing).
for dir in /run/dbus /run/avahi-daemon; do
  if [ ! -d "$dir" ]; then
    mount -t tmpfs tmpfs /run
    mkdir -p /run/dbus /run/avahi-daemon
    break
  fi
done
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon

ip link set lo up multicast on
ifaces=lo
if ip link add orv0 type veth peer name orv1 2>/dev/null; then
  ip addr add 10.77.0.1/24 dev orv0
  ip addr add 10.77.0.2/24 dev orv1
  ip link set orv0 up multicast on
  ip link set orv1 up multicast on
  ifaces=lo,orv0
fi

cat >"$work/avahi-daemon.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$ifaces
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

# Each daemon is waited for by its own sign of readiness, with no deadline but the test's
# time-out; one that ended instead fails the run and says so.
unset DBUS_SYSTEM_BUS_ADDRESS
# With --fork, dbus-daemon returns once its socket listens; a failure to start ends the run.
dbus-daemon --system --fork || { echo "private dbus-daemon did not start" >&2; exit 1; }

# With -D, avahi-daemon returns once it runs, or with an error when it could not start.
avahi-daemon -f "$work/avahi-daemon.conf" --no-chroot --no-rlimits -D ||
  { echo "private avahi-daemon did not start" >&2; exit 1; }
# Ready to publish once it has claimed its host name: the server's state is then "running" (2).
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
  org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; do
  avahi-daemon -c 2>/dev/null || { echo "private avahi-daemon ended before it ran" >&2; exit 1; }
  sleep 0.05
done

export ORVANE_MDNS_NAMESPACE=1
set +e
"$@"
status=$?
set -e
avahi-daemon -k 2>/dev/null || true
exit $status
