#!/usr/bin/env bash
# Makes the Debian package from a built tree and checks it as a user gets it:
# lintian without errors, the Depends it must carry, installed with apt-get,
# conversions by the installed /usr/bin/corvanel-convert (bit-exact for the
# lossless kinds, through the installed decoder modules), the installed window
# mapped once under Xvfb, the manual page rendering every option of --help,
# the installed bash completion, and a clean purge leaving nothing of ours.
# Needs root (or sudo) for apt-get; refuses to run over an installed corvanel.
#   tests/package-check.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fixtures=$PWD/tests/fixtures
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

fail() { echo "package-check: FAILED: $*" >&2; exit 1; }
note() { echo "package-check: $*"; }

[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build tree"
if dpkg-query -W -f='${Status}' corvanel 2>/dev/null | grep -q installed; then
  fail "corvanel is installed already; this check installs and purges it"
fi
ours() { find /usr \( -name '*corvanel*' -o -name 'CORVANEL*' \) -print 2>/dev/null; }
[ -z "$(ours)" ] || fail "files of ours under /usr before installing: $(ours)"

work=$(mktemp -d)
chmod 755 "$work"  # apt's sandbox user reads the .deb from here
installed=0
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then $SUDO apt-get remove --purge -y -qq corvanel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package, from the build tree as it is.
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not make the package"; }
debs=("$work"/pkg/corvanel_*_"$(dpkg --print-architecture)".deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "no corvanel_VERSION_ARCH.deb: $(ls "$work/pkg")"
deb=${debs[0]}
note "made $(basename "$deb") from a $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt") build"

# The libraries bound by soname at run time, Qt's SVG plugin and the font.
depends=$(dpkg-deb -f "$deb" Depends)
for want in 'libflac[0-9]+' 'libogg[0-9]+' 'libvorbis[0-9]+a' 'libvorbisenc[0-9]+' 'libvorbisfile[0-9]+' \
    'libmpcdec[0-9]+' 'libmpg123-[0-9]+' 'libavformat[0-9]+' 'libavcodec[0-9]+' 'libswresample[0-9]+' \
    'libavutil[0-9]+' 'libqt6widgets6' 'libqt6svg6' 'fonts-noto-cjk'; do
  grep -Eq "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want: $depends"
done
note "Depends: $depends"

lintian --fail-on error --display-level '>=warning' "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian found errors"; }
note "lintian: no errors ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"
sed 's/^/  /' "$work/lintian.log"

$SUDO apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install of the package failed"; }
installed=1
for file in /usr/share/applications/corvanel.desktop /usr/share/icons/hicolor/scalable/apps/corvanel.svg \
    /usr/share/doc/corvanel/copyright /usr/share/doc/corvanel/changelog.gz; do
  [ -f "$file" ] || fail "the package did not install $file"
done
grep -qx 'Exec=corvanel' /usr/share/applications/corvanel.desktop || fail "the .desktop file does not start corvanel"
note "installed with apt-get, with its .desktop file, icon and documents"

# Conversions by the installed program: the lossless kinds bit-exact against
# their sources (libFLAC by soname, Monkey's Audio and TTA through the
# installed modules), the others bound through their libraries.
convert=/usr/bin/corvanel-convert
mkdir "$work/out"
check_pcm() {  # SOURCE REFERENCE-AUDIO
  local name out
  name=$(basename "$1")
  "$convert" -q -o "$work/out" "$1" || fail "$convert $1 ended with status $?"
  out=$work/out/$name.wav
  sox -t wav "$out" -t raw "$work/got.raw"
  case $2 in
    *.raw) cp "$2" "$work/want.raw" ;;
    *) sox "$2" -t raw "$work/want.raw" ;;
  esac
  cmp -s "$work/got.raw" "$work/want.raw" || fail "$name: the installed program's PCM differs from the source's"
  note "$name: converted by $convert, PCM identical to the source"
}
check_pcm "$fixtures/flac-s16-2ch-44k.flac" "$fixtures/flac-s16-2ch-44k.raw"
check_pcm "$fixtures/platform/mac16s.ape" "$fixtures/platform/src16s.wav"
check_pcm "$fixtures/platform/tta16s.tta" "$fixtures/platform/src16s.wav"
"$convert" -o "$work/out" "$fixtures/vorbis-2ch-48k.ogg" "$fixtures/mpc-2ch-44k.mpc" \
  "$fixtures/platform/xing.mp3" "$fixtures/platform/wmav2.wma" 2>"$work/lossy.log" ||
  { cat "$work/lossy.log" >&2; fail "the installed program did not convert every lossy kind"; }
note "Ogg Vorbis, Musepack, MP3 and WMA converted by $convert"

# The installed window, mapped once on a virtual X server.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=:$(head -n 1 "$work/display") QT_QPA_PLATFORM=xcb /usr/bin/corvanel >"$work/window.log" 2>&1 &
window_pid=$!
pids+=("$window_pid")
DISPLAY=:$(head -n 1 "$work/display") timeout 30 xdotool search --sync --onlyvisible --name '^Corvanel$' >/dev/null ||
  { cat "$work/window.log" >&2; fail "the installed window did not appear"; }
kill -TERM "$window_pid"
wait "$window_pid" || fail "the installed window ended with status $? on SIGTERM: $(cat "$work/window.log")"
note "the installed /usr/bin/corvanel mapped its window and ended cleanly"

# The manual page renders without warnings and names every option --help lists.
MANWIDTH=80 man --warnings corvanel-convert >"$work/man.txt" 2>"$work/man.err" ||
  fail "man corvanel-convert failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man corvanel-convert warns: $(cat "$work/man.err")"
for option in $("$convert" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
  grep -qF -- "$option" "$work/man.txt" || fail "the manual page does not describe $option"
done
grep -q "EXIT STATUS" "$work/man.txt" || fail "the manual page has no EXIT STATUS"
man -w corvanel >/dev/null || fail "no manual page for corvanel"
note "man corvanel-convert renders and covers every option of --help"

# The completion bash-completion loads for the command, from its install
# place: options from --help, sources by the decoder table's extensions.
complete_word() {  # FOLDER WORD: the completions of "corvanel-convert WORD" there
  (cd "$1" && bash -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader corvanel-convert
    COMP_WORDS=(corvanel-convert "$1"); COMP_CWORD=1; COMP_LINE="corvanel-convert $1"; COMP_POINT=${#COMP_LINE}
    $(complete -p corvanel-convert | sed -n "s/.*-F \([^ ]*\) .*/\1/p") corvanel-convert "$1" corvanel-convert
    printf "%s\n" "${COMPREPLY[@]}"' _ "$2")
}
completions=$(complete_word "$work" --form)
grep -qxE -- '--format=?' <<<"$completions" || fail "bash completion of --form gave: $completions"
mkdir "$work/completion"
touch "$work/completion/song.FLAC" "$work/completion/song.ape" "$work/completion/notes.txt"
completions=$(complete_word "$work/completion" "" | sort | paste -sd ' ')
[ "$completions" = "song.FLAC song.ape" ] || fail "bash completion of sources gave: $completions"
note "bash completion completes --form to --format, and sources by their extensions"

$SUDO apt-get remove --purge -y -qq corvanel >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get remove --purge failed"; }
installed=0
! dpkg-query -W -f='${Status}' corvanel 2>/dev/null | grep -q installed || fail "corvanel still installed"
[ -z "$(ours)" ] || fail "left under /usr after purging: $(ours)"
note "removed and purged; nothing of ours left under /usr"
