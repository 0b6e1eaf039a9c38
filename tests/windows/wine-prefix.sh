#!/bin/bash
# The private 32-bit Wine session of the Windows suites, in $PLXM_WINE_DIR:
#
#   wine-prefix.sh setup REGISTER_EXE   prepares it (CTest runs this first)
#   wine-prefix.sh cleanup              ends it (and CTest this last)
#
# Setup starts an X server of its own (Xvfb, for the key output suite), makes
# or reuses the prefix $PLXM_WINE_DIR/prefix (WINEARCH=win32), names COM5 in
# HKLM\Software\Wine\Ports as $PLXM_WINE_DIR/com/COM5 (the port directory
# entry that the native simulator keeps pointing at its pseudo-terminal), and
# restarts the Wine server so that Wine's mount manager maps it
# (dosdevices/com5) and lists it under HARDWARE\DEVICEMAP\SERIALCOMM. It then
# takes the host's own serial ports out of that list, so that no search ever
# writes to real hardware, and registers the simulator as a USB serial device
# of the Ports class through SetupAPI (REGISTER_EXE). The server stays up,
# with its output in a log file, until cleanup.
set -euo pipefail

W=${PLXM_WINE_DIR:?PLXM_WINE_DIR names the directory of the Wine session}
export WINEARCH=win32 WINEPREFIX=$W/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$W/com" "$W/runs"
log=$W/session.log

stop_session() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ -f "$W/xvfb.pid" ]; then
    kill "$(cat "$W/xvfb.pid")" 2>/dev/null || true
    rm -f "$W/xvfb.pid"
  fi
}

start_display() {
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >>"$log" 2>&1 &
    echo $! >"$W/xvfb.pid"
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && { echo ":$n" >"$W/display"; return 0; }
      kill -0 "$(cat "$W/xvfb.pid")" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "wine-prefix: no X display could be started (Xvfb)" >&2
  return 1
}

# Every Wine program from here on starts with its output in the log, so that
# the server and its services never hold a test's output open.
wine_quiet() { wine "$@" </dev/null >>"$log" 2>&1; }

case ${1:-} in
setup)
  register=${2:?the program that registers the port device}
  stop_session
  : >"$log"
  start_display
  export DISPLAY
  DISPLAY=$(cat "$W/display")
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i </dev/null >>"$log" 2>&1
    wineserver -w
  fi
  if ! grep -q '^#arch=win32' "$WINEPREFIX/system.reg"; then
    echo "wine-prefix: $WINEPREFIX is not a 32-bit prefix (is wine32:i386 installed?)" >&2
    exit 1
  fi
  wine_quiet reg add 'HKLM\Software\Wine\Ports' /v COM5 /t REG_SZ /d "$W/com/COM5" /f
  wineserver -k
  wineserver -w
  # The session from here: a server that stays, its services started once.
  wineserver -p </dev/null >>"$log" 2>&1
  wine_quiet cmd /c exit
  # The host's serial ports (Wine maps /dev/ttyS* by itself) leave the list.
  wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' </dev/null 2>>"$log" | tr -d '\r' |
    awk '$2 == "REG_SZ" && $3 != "COM5" {print $1}' | while read -r value; do
      wine_quiet reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$value" /f
    done
  listed=$(wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' </dev/null 2>>"$log" | tr -d '\r')
  if ! echo "$listed" | grep -q 'REG_SZ *COM5$'; then
    echo "wine-prefix: Wine does not list COM5 under SERIALCOMM:" >&2
    echo "$listed" >&2
    exit 1
  fi
  wine_quiet "$register" add 'USB\VID_0525&PID_A4A7\SIM0001' 'Scanner simulator (COM5)'
  echo "wine-prefix: session ready in $W (DISPLAY $DISPLAY)"
  ;;
cleanup)
  stop_session
  ;;
*)
  echo "usage: wine-prefix.sh setup REGISTER_EXE | cleanup" >&2
  exit 2
  ;;
esac
