#!/usr/bin/env bash
# Runs a command inside a private, headless desktop session made for tests:
#   - XDG directories in a temporary folder, so no real user's files are touched
#   - Xvfb (X11, clipboard, XTest, XInput2) with a compositor
#   - a private session D-Bus with an unlocked gnome-keyring (Secret Service)
#   - PulseAudio with a null sink and a virtual microphone fed through a FIFO
#     ($TOLVANE_TEST_MIC_FIFO: write 16 kHz mono s16le PCM at real-time pace)
# Everything started here is stopped again, by PID, when the command ends.
# The exit code is the command's.
set -uo pipefail

session=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-test.XXXXXX")
pids=()

cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "with-test-session: $*" >&2; exit 1; }

wait_for() { # seconds, command...
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

export XDG_RUNTIME_DIR="$session/runtime"
export XDG_CONFIG_HOME="$session/config" XDG_DATA_HOME="$session/data"
export XDG_CACHE_HOME="$session/cache" XDG_STATE_HOME="$session/state"
export HOME="$session/home"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# X server on a free display.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$session/display" 2>"$session/xvfb.log" &
pids+=($!)
wait_for 10 test -s "$session/display" || fail "Xvfb did not start: $(cat "$session/xvfb.log")"
export DISPLAY=":$(head -n1 "$session/display")"
export QT_QPA_PLATFORM=xcb
xcompmgr -n >/dev/null 2>&1 &
pids+=($!)
# A tray host, so that tray icons have somewhere to appear.
trayer --edge bottom --align right --widthtype request --height 32 --SetDockType false --SetPartialStrut false >/dev/null 2>&1 &
pids+=($!)

# Private session bus; nothing auto-starts on it.
mkdir -p "$session/dbus-services"
cat >"$session/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <servicedir>$session/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$session/dbus.conf" --nofork --print-address=1 >"$session/bus-address" 2>"$session/dbus.log" &
pids+=($!)
wait_for 10 test -s "$session/bus-address" || fail "dbus-daemon did not start: $(cat "$session/dbus.log")"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$session/bus-address")

# Secret Service: a keyring created and unlocked with a throw-away password.
printf 'tolvane-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$session/keyring.log" 2>&1 &
pids+=($!)
secrets_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'
}
wait_for 10 secrets_ready || fail "gnome-keyring did not start: $(cat "$session/keyring.log")"

# PulseAudio with a virtual microphone.
mkdir -p "$XDG_RUNTIME_DIR/pulse"
# module-pipe-source makes the FIFO itself and refuses a path that already exists.
export TOLVANE_TEST_MIC_FIFO="$session/mic.fifo"
cat >"$session/ci.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
load-module module-null-sink sink_name=ci_speakers sink_properties=device.description=CI-Speakers
load-module module-pipe-source source_name=ci_mic file=$TOLVANE_TEST_MIC_FIFO format=s16le rate=16000 channels=1 source_properties=device.description=CI-Microphone
set-default-sink ci_speakers
set-default-source ci_mic
PA
pulseaudio --daemonize=no -n -F "$session/ci.pa" --exit-idle-time=-1 --disable-shm=yes >"$session/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
wait_for 10 pactl info || fail "PulseAudio did not start: $(cat "$session/pulse.log")"
test -p "$TOLVANE_TEST_MIC_FIFO" || fail "PulseAudio has no virtual microphone: $(cat "$session/pulse.log")"

"$@"
