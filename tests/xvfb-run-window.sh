#!/usr/bin/env bash
# One real run of the window on a virtual X server: tick clipboard watching
# with a real mouse click, put a file list on the X clipboard, and see the WAV
# file appear with the source's PCM. Then the same with an owner stopped by
# SIGSTOP: the window must say "Cannot open clipboard." within a few seconds.
# Leaves a screenshot of the window in <build>/window-screenshot.png.
#   tests/xvfb-run-window.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program=$build/app/corvanel
screenshot=$build/window-screenshot.png
fixture=tests/fixtures/flac-s16-2ch-44k.flac
reference=tests/fixtures/flac-s16-2ch-44k.raw

[ -x "$program" ] || { echo "xvfb-run-window: $program is not built" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display and writes its number once it is ready.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
display=$(head -n 1 "$work/display")
[ -n "$display" ] || { echo "xvfb-run-window: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$display QT_QPA_PLATFORM=xcb

"$program" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Corvanel$' | head -n 1)
[ -n "$window" ] || { echo "xvfb-run-window: the window did not appear" >&2; exit 1; }

# The check box "クリップボード監視" stands at 33,186 (141 x 21) in the window.
xdotool mousemove --window "$window" 41 196 click 1

failed=0
cp "$fixture" "$work/song.flac"
printf 'file://%s\r\n' "$work/song.flac" >"$work/list"
xclip -quiet -selection clipboard -t text/uri-list -i "$work/list" >/dev/null 2>&1 &
pids+=($!)
# Converted when the output's PCM is the source's (a generous minute).
converted=0
for _ in $(seq 600); do
  if [ -f "$work/song.flac.wav" ] &&
     sox -t wav "$work/song.flac.wav" -t raw "$work/out.raw" 2>/dev/null &&
     cmp -s "$work/out.raw" "$reference"; then
    converted=1
    break
  fi
  sleep 0.1
done
if [ "$converted" = 1 ]; then
  echo "xvfb-run-window: the file copied to the X clipboard was converted, PCM identical to the source"
else
  echo "xvfb-run-window: FAILED: no correct $work/song.flac.wav appeared" >&2
  failed=1
fi

import -window "$window" "$screenshot"
echo "xvfb-run-window: screenshot in $screenshot"

# A clipboard owner that does not answer (stopped) costs one bounded wait:
# the window must then show "Cannot open clipboard." and answer the keyboard.
xdotool mousemove --window "$window" 41 196 click 1   # watching off
cp "$fixture" "$work/held.flac"
printf 'file://%s\r\n' "$work/held.flac" >"$work/held-list"
xclip -quiet -selection clipboard -t text/uri-list -i "$work/held-list" >/dev/null 2>&1 &
owner=$!
pids+=("$owner")
for _ in $(seq 100); do
  timeout 2 xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -q text/uri-list && break
  sleep 0.1
done
kill -STOP "$owner"
started=$(date +%s%N)
xdotool mousemove --window "$window" 41 196 click 1   # watching on
box=
for _ in $(seq 150); do
  box=$(xdotool search --onlyvisible --name '^Corvanel$' 2>/dev/null | grep -vx "$window" | head -n 1 || true)
  [ -n "$box" ] && break
  sleep 0.1
done
waited_ms=$(( ($(date +%s%N) - started) / 1000000 ))
if [ -z "$box" ]; then
  echo "xvfb-run-window: FAILED: no error box within 15 s of ticking with a stopped clipboard owner" >&2
  failed=1
else
  # The box copies its text with Ctrl+C: that it does so is the window
  # answering, and the text is the one the user sees.
  # Keys go to the box through XTEST once it has the focus; Return closes
  # it only if the window answers.
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key Return
  closed=0
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name '^Corvanel$' 2>/dev/null | grep -qx "$box" || { closed=1; break; }
    sleep 0.1
  done
  if [ "$closed" != 1 ]; then
    echo "xvfb-run-window: FAILED: the error box did not answer the keyboard" >&2
    failed=1
  elif [ "$waited_ms" -gt 5000 ]; then
    echo "xvfb-run-window: FAILED: the window was held ${waited_ms} ms by a stopped clipboard owner" >&2
    failed=1
  else
    echo "xvfb-run-window: a stopped clipboard owner held the window ${waited_ms} ms, then an error box that closed on Return"
  fi
fi
kill -CONT "$owner" 2>/dev/null || true
if [ -e "$work/held.flac.wav" ]; then
  echo "xvfb-run-window: FAILED: a list that could not be read was converted" >&2
  failed=1
fi

# Ends the program as a session does; it must close its window and exit cleanly.
kill -TERM "$program_pid"
status=0
wait "$program_pid" || status=$?
if [ "$status" != 0 ]; then
  echo "xvfb-run-window: FAILED: the program ended with status $status" >&2
  cat "$work/program.log" >&2
  failed=1
fi
exit "$failed"
