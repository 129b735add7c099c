#!/usr/bin/env bash
# Runs a test program as an unprivileged user beside rtkit's daemon on a private system bus, in
# a mount namespace of its own (polkit there grants RealtimeKit's actions to every caller, as a
# desktop session's does to its user). Exits 77 (skip) where the parts are missing; under CI
# that is a failure.
set -euo pipefail
program=$1
missing() {
  echo "run_with_rtkit: $1" >&2
  if [ -n "${CI:-}" ]; then exit 1; fi
  exit 77
}
[ "$(id -u)" -eq 0 ] || missing "needs root to make the namespace and start the daemons"
for bin in dbus-daemon /usr/lib/polkit-1/polkitd /usr/libexec/rtkit-daemon setpriv unshare; do
  command -v "$bin" > /dev/null || missing "$bin is not installed"
done
dir=$(mktemp -d)
chmod 755 "$dir"
trap 'rm -rf "$dir"' EXIT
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
export DIR=$dir PROGRAM=$program
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  mount --bind "$DIR/rules" /etc/polkit-1/rules.d
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$DIR/bus KP_RTKIT_BUS=1
  dbus-daemon --config-file="$DIR/bus.conf" --fork --print-pid > "$DIR/dbus.pid"
  /usr/lib/polkit-1/polkitd --no-debug > "$DIR/polkit.log" 2>&1 &
  polkit=$!
  /usr/libexec/rtkit-daemon --no-canary --no-limit-resources > "$DIR/rtkit.log" 2>&1 &
  rtkit=$!
  trap "kill $rtkit $polkit \$(cat $DIR/dbus.pid) 2> /dev/null || true" EXIT
  for _ in $(seq 50); do
    dbus-send --system --print-reply --dest=org.freedesktop.RealtimeKit1 \
      /org/freedesktop/RealtimeKit1 org.freedesktop.DBus.Properties.Get \
      string:org.freedesktop.RealtimeKit1 string:MaxRealtimePriority > /dev/null 2>&1 && break
    sleep 0.1
  done
  ulimit -r 0
  setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "$PROGRAM"
'
