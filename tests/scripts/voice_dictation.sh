#!/usr/bin/env bash
# Live dictation in the real window under Xvfb: a private PulseAudio server
# whose null sink's monitor is the only microphone, the fixture tone playing
# into it, F1 held and released with XTest, and the recorded clip recognised
# by the stand-in speech service and polished by the stand-in chat service
# on loopback; the text must be typed into a small GTK entry of the test
# (tests/e2e/voice_dictation_driver.mjs). Everything started here is stopped
# here.
set -u
BIN=${BRINVEL_BIN_DIR:?}
SRC=${BRINVEL_SOURCE_DIR:?}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d /tmp/brinvel-voice-dictation.XXXXXX)
pids=()
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "voice_dictation: FAIL: $*"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/procs.bash" || exit 1
source "$HERE/lib/window_session.bash" || exit 1

# The sound server is part of the desktop the window test stands up.
for tool in pulseaudio paplay pactl; do
  if ! command -v "$tool" >/dev/null; then
    skip_requested window && skip_peer window "$tool is missing"
    fail "$tool is missing (scripts/install-deps installs it; set BRINVEL_SKIP_PEERS=window to skip)"
  fi
done
/usr/bin/python3 -c 'import gi' 2>/dev/null || fail "python3-gi is missing (scripts/install-deps installs it)"

export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# The sound server where every client looks for it, with a null sink as the
# speaker and its monitor, renamed as a microphone, as the default source.
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse" PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
mkdir -m 700 "$PULSE_RUNTIME_PATH"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes -F /dev/null \
  --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native" \
  --load="module-null-sink sink_name=room" \
  --load="module-remap-source master=room.monitor source_name=microphone" >"$WORK/pulse.log" 2>&1 &
pids+=($!)
wait_for 10 "the sound server" pactl info >/dev/null 2>&1
pactl set-default-sink room && pactl set-default-source microphone || fail "the sound server took no defaults"

# The fixture tone, half a minute long, played into the room until the end.
fixture="$SRC/tests/fixtures/voice/hello.wav"
/usr/bin/python3 - "$fixture" "$WORK/tone.wav" <<'PY' || fail "the tone was not written"
import sys, wave
with wave.open(sys.argv[1]) as w:
    params, frames = w.getparams(), w.readframes(w.getnframes())
with wave.open(sys.argv[2], "wb") as out:
    out.setparams(params)
    out.writeframes(frames * 300)
PY
( while :; do paplay --device=room "$WORK/tone.wav" || exit 1; done ) &
pids+=($!)
# The microphone hears the tone only once the room plays it: on a busy
# machine paplay can take seconds to start its stream.
room_playing() { pactl list short sinks | awk '$2 == "room" && $NF == "RUNNING" { found = 1 } END { exit !found }'; }
wait_for 20 "the tone playing into the room" room_playing

/usr/bin/python3 "$HERE/lib/voice_standin.py" "$WORK/standin.port" "$WORK/standin.log" "$fixture" recorded &
pids+=($!)
wait_for 10 "the stand-in service" test -s "$WORK/standin.port"

run_window_driver voice_dictation_driver.mjs "http://127.0.0.1:$(cat "$WORK/standin.port")" \
  "$SRC/tests/scripts/lib/voice_desktop.py" "$WORK"
echo "PASS"
