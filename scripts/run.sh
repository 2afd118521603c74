#!/usr/bin/env bash
# Starts the host from the bundle. On a machine without a display (a server, CI) it runs
# in a virtual one, and without a session bus it brings its own, so nothing is left behind.
set -euo pipefail
host="$1"
cmd=("$host")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  cmd=(dbus-run-session -- "${cmd[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display here; starting in a virtual X display (xvfb-run). Stop with Ctrl+C." >&2
  cmd=(xvfb-run -a "${cmd[@]}")
fi
exec "${cmd[@]}"
