#!/usr/bin/env bash
# One conversion of each kind by the AddressSanitizer build of corvanel-convert,
# with LeakSanitizer on: no invalid access and no leak may be reported, and
# each output must be a valid WAV file.
#
# (Valgrind's memcheck cannot run these binaries: Debian's libavcodec pulls in
# a SIMD library whose start-up code uses an instruction valgrind rejects.)
set -euo pipefail
convert=${1:?usage: leakcheck.sh ASAN_CORVANEL_CONVERT WAV_CHECK}
wav_check=${2:?usage: leakcheck.sh ASAN_CORVANEL_CONVERT WAV_CHECK}
fixtures=$(cd "$(dirname "$0")/fixtures" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

files=(
  "$fixtures/flac-s24-6ch-96k.flac"
  "$fixtures/vorbis-2ch-48k.ogg"
  "$fixtures/mpc-2ch-44k.mpc"
  "$fixtures/platform/xing.mp3"
  "$fixtures/platform/wmav2.wma"
  "$fixtures/platform/mac16s.ape"
  "$fixtures/platform/tta24s.tta"
)
passed=0
failed=0
for f in "${files[@]}"; do
  name=$(basename "$f")
  if ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$convert" -q -j 1 -o "$out" "$f" 2>"$out/log" && "$wav_check" "$out/$name.wav" >/dev/null; then
    passed=$((passed + 1))
    echo "clean: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    cat "$out/log"
  fi
done
echo "leak check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
