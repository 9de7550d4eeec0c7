#!/bin/sh
# with_keyring.sh COMMAND [ARGS...]
#
# Runs COMMAND on a private D-Bus session bus with gnome-keyring's secret
# service running and its login collection unlocked, as a desktop session
# has it. The keyring files live in $SORVEL_KEYRING_DIR when that is set
# (so that several runs can share them), otherwise in a fresh temporary
# folder removed afterwards. COMMAND sees SORVEL_KEYRING_SESSION=1.
# Exits 77 (skipped) when dbus-run-session or gnome-keyring-daemon is missing.
set -u
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup.sh --tests installs dbus and gnome-keyring)" >&2
    exit 77
  fi
done
[ $# -ge 1 ] || { echo "usage: with_keyring.sh COMMAND [ARGS...]" >&2; exit 2; }

if [ -n "${SORVEL_KEYRING_DIR:-}" ]; then
  keyring_dir=$SORVEL_KEYRING_DIR
  mkdir -p "$keyring_dir"
else
  keyring_dir=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-keyring.XXXXXX") || exit 1
  trap 'rm -rf "$keyring_dir"' EXIT
fi

# Inside the session: unlock (which starts the daemon and, on a first run,
# creates the login collection), hand the same daemon the start step (it
# finds it through GNOME_KEYRING_CONTROL; without it a second, locked daemon
# would start), wait until the secret service is on the bus, then run the
# command.
dbus-run-session -- sh -c '
  dir=$1; shift
  control=$(printf "sorvel-test" | XDG_DATA_HOME="$dir" gnome-keyring-daemon --unlock --components=secrets) || exit 1
  for line in $control; do
    case $line in GNOME_KEYRING_CONTROL=*) export "$line" ;; esac
  done
  XDG_DATA_HOME="$dir" gnome-keyring-daemon --start --components=secrets >/dev/null || exit 1
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ $tries -le 600 ] || { echo "with_keyring: the secret service did not come up" >&2; exit 1; }
    sleep 0.05
  done
  SORVEL_KEYRING_SESSION=1 "$@"
' with_keyring "$keyring_dir" "$@"
