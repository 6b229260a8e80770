#!/usr/bin/env bash
# Every fixture of every format the program lists (corvanel-convert
# --list-formats) converted by the AddressSanitizer build of corvanel-convert,
# with LeakSanitizer on, one run per format: no invalid access and no leak may
# be reported, each output must be a valid WAV file, a file that fails must
# leave none, and each format must convert at least one of its fixtures.
#
# (Valgrind's memcheck cannot run these binaries: Debian's libavcodec pulls in
# a SIMD library whose start-up code uses an instruction valgrind rejects.)
set -euo pipefail
convert=${1:?usage: leakcheck.sh ASAN_CORVANEL_CONVERT WAV_CHECK}
wav_check=${2:?usage: leakcheck.sh ASAN_CORVANEL_CONVERT WAV_CHECK}
fixtures=$(cd "$(dirname "$0")/fixtures" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# A sanitizer's report ends the run with this status, which the converter's
# own statuses (0 to 2, or 128 + a signal) never take.
sanitizer_status=86

formats=$("$convert" --list-formats)
[ -n "$formats" ] || { echo "leak check: no formats listed"; exit 1; }
passed=0
failed=0
while IFS=$'\t' read -r -a row; do
  name=${row[0]}
  files=()
  for ext in "${row[@]:1}"; do
    while IFS= read -r -d '' f; do files+=("$f"); done \
      < <(find "$fixtures" -type f -iname "*$ext" -size +0 -print0 | sort -z)
  done
  problem=""
  converted=0
  if [ "${#files[@]}" -eq 0 ]; then
    problem="no fixture"
  else
    rm -rf "$out/wav" && mkdir "$out/wav"
    status=0
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=$sanitizer_status \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=$sanitizer_status \
      "$convert" -j 1 -o "$out/wav" "${files[@]}" 2>"$out/log" || status=$?
    if [ "$status" -gt 1 ]; then
      problem="exit status $status"
    fi
    while IFS= read -r line; do
      case $line in
        "converted: "*)
          wav=${line##* -> }
          # A note may follow the name: "(damaged: 2 frames concealed near 0:41.3)".
          case $wav in *".wav ("*")") wav=${wav%.wav (*}.wav ;; esac
          if "$wav_check" "$wav" >/dev/null; then
            converted=$((converted + 1))
          else
            problem="not a valid WAV: $wav"
          fi ;;
        "failed: "*)
          source=${line#failed: }
          source=${source%%: *}
          if [ -e "$out/wav/$(basename "$source").wav" ]; then problem="a failed file left an output: $source"; fi ;;
      esac
    done <"$out/log"
    [ -n "$problem" ] || [ "$converted" -gt 0 ] || problem="no fixture converted"
  fi
  if [ -z "$problem" ]; then
    passed=$((passed + 1))
    echo "clean: $name ($converted of ${#files[@]} converted)"
  else
    failed=$((failed + 1))
    echo "FAILED: $name: $problem"
    [ ! -e "$out/log" ] || cat "$out/log"
  fi
  rm -f "$out/log"
done <<<"$formats"
echo "leak check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
