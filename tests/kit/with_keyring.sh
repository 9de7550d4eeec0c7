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

# Inside the session: unlock (which also creates the login collection on a
# first run), then start the secret service, then run the command.
dbus-run-session -- sh -c '
  dir=$1; shift
  printf "sorvel-test" | XDG_DATA_HOME="$dir" gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  XDG_DATA_HOME="$dir" gnome-keyring-daemon --start --components=secrets >/dev/null || exit 1
  SORVEL_KEYRING_SESSION=1 "$@"
' with_keyring "$keyring_dir" "$@"
