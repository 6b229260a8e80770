#!/usr/bin/env bash
# One real run of the window on a headless sway: tick clipboard watching with
# the keyboard, move the window's workspace out of view, copy a file list with
# wl-copy, and see the WAV file appear with the source's PCM; returning to the
# window must not convert it again, while a new copy of the same file does.
# sway refuses to run as root: as root the run takes an unprivileged user
# (created when missing) and a folder of its own holding what it needs.
#   tests/wayland-run-window.sh [build folder]   (default: build)
# Exits 77 (skipped, loudly) when sway cannot start at all, unless
# CORVANEL_REQUIRE_WAYLAND=1, which makes that a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fixture=tests/fixtures/flac-s16-2ch-44k.flac
reference=tests/fixtures/flac-s16-2ch-44k.raw
user=corvanel-wayland

[ -x "$build/app/corvanel" ] || { echo "wayland-run-window: $build/app/corvanel is not built" >&2; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

as_user=()
if [ "$(id -u)" = 0 ]; then
  id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
else
  user=$(id -un)
fi
# The program with its modules (found in ../lib from it) and the files.
mkdir -p "$work/app" "$work/files" "$work/run"
cp "$build/app/corvanel" "$work/app/"
cp -rL "$build/lib" "$work/lib"
cp "$fixture" "$work/files/song.flac"
printf 'file://%s\r\n' "$work/files/song.flac" >"$work/list"
cat >"$work/sway.conf" <<'CONF'
output HEADLESS-1 resolution 800x600
default_border none
CONF
chown -R "$user" "$work"
chmod 700 "$work/run"

export XDG_RUNTIME_DIR=$work/run WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman
unset DISPLAY WAYLAND_DISPLAY
# The user's command line, with the session's environment; it execs, so that
# a process started in the background is the command itself.
as_session() {
  session=("${as_user[@]}" env XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY}
    ${SWAYSOCK:+SWAYSOCK=$SWAYSOCK} QT_QPA_PLATFORM=wayland)
}
run() { as_session; "${session[@]}" "$@"; }

as_session
"${session[@]}" sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  socket=$(cd "$work/run" && ls wayland-* 2>/dev/null | grep -v lock | head -n 1 || true)
  swaysock=$(ls "$work/run"/sway-ipc.* 2>/dev/null | head -n 1 || true)
  [ -n "$socket" ] && [ -n "$swaysock" ] && break
  sleep 0.1
done
if [ -z "$socket" ] || [ -z "$swaysock" ]; then
  cat "$work/sway.log" >&2
  if [ "${CORVANEL_REQUIRE_WAYLAND:-0}" = 1 ]; then
    echo "wayland-run-window: FAILED: sway did not start" >&2
    exit 1
  fi
  echo "wayland-run-window: SKIPPED: sway did not start; nothing was tested" >&2
  exit 77
fi
export WAYLAND_DISPLAY=$socket SWAYSOCK=$swaysock

as_session
"${session[@]}" "$work/app/corvanel" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
for _ in $(seq 300); do
  run swaymsg -t get_tree 2>/dev/null | grep -q '"app_id": "corvanel"' && break
  sleep 0.1
done
run swaymsg -t get_tree | grep -q '"app_id": "corvanel"' ||
  { echo "wayland-run-window: the window did not appear" >&2; cat "$work/program.log" >&2; exit 1; }

failed=0
output=$work/files/song.flac.wav
# The PCM of the output is the source's.
converted() {
  [ -f "$output" ] && sox -t wav "$output" -t raw "$work/out.raw" 2>/dev/null && cmp -s "$work/out.raw" "$reference"
}
# The output file's identity: a conversion replaces it by a new file.
identity() { stat -c '%i %Y.%y' "$output" 2>/dev/null || true; }
copy() { run wl-copy -t text/uri-list <"$work/list" >/dev/null 2>&1 & }
wait_converted_after() {
  local before=$1
  for _ in $(seq 300); do
    [ "$(identity)" != "$before" ] && converted && return 0
    sleep 0.1
  done
  return 1
}

# The check box has the first focus; the empty clipboard converts nothing.
# The seat has a keyboard only while wtype runs: the pauses let the window
# take its keymap before the press, and the press its release (a check box
# is ticked on the release).
run wtype -s 500 -P space -s 200 -p space -s 200
sleep 0.5
run swaymsg workspace 2 >/dev/null
copy
if wait_converted_after ""; then
  echo "wayland-run-window: the file copied while the window was out of view was converted, PCM identical to the source"
else
  echo "wayland-run-window: FAILED: no correct $output appeared" >&2
  failed=1
fi

first=$(identity)
run swaymsg workspace 1 >/dev/null
sleep 3
if [ "$(identity)" != "$first" ] || ls "$work/files"/.*.part >/dev/null 2>&1; then
  echo "wayland-run-window: FAILED: returning to the window converted the file again" >&2
  failed=1
else
  echo "wayland-run-window: returning to the window converted nothing again"
fi

# A new copy of the same file is a new selection.
copy
if wait_converted_after "$first"; then
  echo "wayland-run-window: copying the same file again converted it again"
else
  echo "wayland-run-window: FAILED: a new copy of the same file was not converted" >&2
  failed=1
fi

kill -TERM "$program_pid"
status=0
wait "$program_pid" || status=$?
if [ "$status" != 0 ]; then
  echo "wayland-run-window: FAILED: the program ended with status $status" >&2
  cat "$work/program.log" >&2
  failed=1
fi
exit "$failed"
