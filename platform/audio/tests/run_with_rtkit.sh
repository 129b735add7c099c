#!/usr/bin/env bash
# Runs a test program as an unprivileged user beside rtkit's daemon on a private system bus, in
# a mount namespace of its own (polkit there grants RealtimeKit's actions to every caller, as a
# desktop session's does to its user). Exits 77 (skip) where the parts are missing; under CI
# that is a failure.
#
# The program and the libraries of the build tree it loads are copied into a folder made for
# the run, which that user may enter: the build tree may sit where only root may (a clone in
# root's home or in a mktemp -d folder). Each daemon is waited for by its own readiness (the
# bus name it owns), with no deadline but the test's time-out; a daemon that ends first fails
# the run and says which.
set -euo pipefail
program=$1
missing() {
  echo "run_with_rtkit: $1" >&2
  if [ -n "${CI:-}" ]; then exit 1; fi
  exit 77
}
[ "$(id -u)" -eq 0 ] || missing "needs root to make the namespace and start the daemons"
for bin in dbus-daemon dbus-send /usr/lib/polkit-1/polkitd /usr/libexec/rtkit-daemon setpriv \
  unshare ldd; do
  command -v "$bin" > /dev/null || missing "$bin is not installed"
done
dir=$(mktemp -d -p /tmp orvane-rtkit.XXXXXX)
chmod 755 "$dir"
trap 'rm -rf "$dir"' EXIT

# What the user runs: the program, and every library it loads from outside the system's own
# folders (the build tree's), side by side in a folder it can read.
mkdir "$dir/bin" "$dir/lib"
cp "$program" "$dir/bin/"
ldd "$program" | sed -nE 's/.*=> (\/[^ ]+) \(0x[0-9a-f]+\)$/\1/p' | while read -r lib; do
  case "$lib" in
  /lib/* | /lib64/* | /usr/*) ;;
  *) cp "$lib" "$dir/lib/" ;;
  esac
done
if ldd "$program" | grep -q "not found"; then
  echo "run_with_rtkit: $program needs libraries that cannot be found:" >&2
  ldd "$program" | grep "not found" >&2
  exit 1
fi
chmod -R a+rX "$dir/bin" "$dir/lib"

mkdir "$dir/rules"
cat > "$dir/rules/10-realtimekit.rules" <<'RULES'
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0) return polkit.Result.YES;
});
RULES
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
export DIR=$dir PROGRAM="$dir/bin/$(basename "$program")"
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  mount --bind "$DIR/rules" /etc/polkit-1/rules.d
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$DIR/bus KP_RTKIT_BUS=1
  # With --fork, dbus-daemon returns once its socket listens (or fails, which ends the run).
  dbus-daemon --config-file="$DIR/bus.conf" --fork --print-pid > "$DIR/dbus.pid"
  /usr/lib/polkit-1/polkitd --no-debug > "$DIR/polkit.log" 2>&1 &
  polkit=$!
  /usr/libexec/rtkit-daemon --no-canary --no-limit-resources > "$DIR/rtkit.log" 2>&1 &
  rtkit=$!
  trap "kill $rtkit $polkit \$(cat $DIR/dbus.pid) 2> /dev/null || true" EXIT
  # Ready once it owns its name on the bus; a daemon that ended instead fails the run.
  owned() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2> /dev/null | grep -q "boolean true"
  }
  await() { # <bus name> <pid> <what> <log>
    until owned "$1"; do
      if ! kill -0 "$2" 2> /dev/null; then
        echo "run_with_rtkit: $3 ended before it owned $1:" >&2
        cat "$4" >&2
        exit 1
      fi
      sleep 0.05
    done
  }
  await org.freedesktop.PolicyKit1 "$polkit" polkitd "$DIR/polkit.log"
  await org.freedesktop.RealtimeKit1 "$rtkit" rtkit-daemon "$DIR/rtkit.log"
  ulimit -r 0
  cd "$DIR"
  LD_LIBRARY_PATH="$DIR/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "$PROGRAM"
'
