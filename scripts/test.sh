#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the
# sanitizer builds, the fuzzers for a bounded time, the window under Xvfb and
# sway, and the Debian package. Given stage names, runs only those, in the
# order given, each building what it needs:
#   scripts/test.sh [STAGE...]      scripts/test.sh --help lists the stages
set -euo pipefail
cd "$(dirname "$0")/.."

# Stage, then what it does; no argument runs them all, in this order.
stages=(
  "build           the program, the window and the tests (Release, warnings are errors)"
  "unit            the whole suite (ctest) in the normal build"
  "asan            the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer"
  "corpus          broken files of every kind converted by the AddressSanitizer build"
  "leak            one leak-checked conversion of every kind"
  "tsan            the tests that run threads, built with ThreadSanitizer"
  "fuzz            each fuzz target for a bounded time (scripts/fuzz.sh)"
  "window-x11      the window on a virtual X server, a real click and a real clipboard"
  "window-wayland  the window on a headless sway, clipboard watched through data-control"
  "package         the Debian package of the Release build, installed and checked as a user gets it"
  "recipe          the several-machines recipe of the README, with parallel -j 2 and a kill half-way"
)
names=()
for stage in "${stages[@]}"; do names+=("${stage%% *}"); done

usage() {
  echo "Usage: scripts/test.sh [STAGE...]"
  echo "Runs the given stages in order, each building what it needs; no STAGE runs them all."
  echo
  printf '  %s\n' "${stages[@]}"
}
if [ $# = 0 ]; then
  set -- "${names[@]}"
fi
for stage in "$@"; do
  case $stage in
    -h | --help) usage; exit 0 ;;
  esac
  if [[ ! " ${names[*]} " =~ " $stage " ]]; then
    echo "scripts/test.sh: no stage '$stage'" >&2
    usage >&2
    exit 2
  fi
done

bash scripts/install-deps.sh
jobs=$(nproc)

# The normal build is the Release build that is packaged, so that the tests
# run the code as it ships. Warnings are errors here only: sanitizer
# instrumentation makes GCC's flow-based warnings (stringop-overflow) fire on
# correct code.
main_options=(-DCMAKE_BUILD_TYPE=Release -DCORVANEL_WERROR=ON)
asan_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_SANITIZE=address,undefined -DCORVANEL_BUILD_APP=OFF)
tsan_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_SANITIZE=thread -DCORVANEL_BUILD_APP=OFF)
# build_tree FOLDER OPTIONS-ARRAY [TARGET...]: configures, then builds the
# targets named, or everything.
build_tree() {
  local folder=$1
  local -n options=$2
  shift 2
  cmake -S . -B "$folder" -G Ninja "${options[@]}" >/dev/null
  cmake --build "$folder" -j "$jobs" ${1:+--target} "$@"
}
build_main() { build_tree build main_options "$@"; }
build_asan() { build_tree build-asan asan_build "$@"; }
asan_options() {
  export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
}

run_stage() {
  case $1 in
    build) build_main ;;
    unit)
      build_main
      ctest --test-dir build --output-on-failure -j "$jobs"
      ;;
    asan)
      build_asan
      (asan_options && ctest --test-dir build-asan --output-on-failure -j "$jobs")
      ;;
    corpus)
      build_asan corvanel-convert
      build_main wav_check
      (asan_options && python3 tests/corrupt_corpus.py --convert build-asan/app/cli/corvanel-convert \
        --wav-check build/tests/wav_check --fixtures tests/fixtures)
      ;;
    leak)
      build_asan corvanel-convert
      build_main wav_check
      (asan_options && bash tests/leakcheck.sh build-asan/app/cli/corvanel-convert build/tests/wav_check)
      ;;
    tsan)
      build_tree build-tsan tsan_build threaded-tests
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads
      ;;
    fuzz) bash scripts/fuzz.sh ;;
    window-x11)
      build_main corvanel
      bash tests/xvfb-run-window.sh build
      ;;
    window-wayland)
      build_main corvanel
      CORVANEL_REQUIRE_WAYLAND=1 bash tests/wayland-run-window.sh build
      ;;
    package)
      # cpack installs every target of the tree; the package's Depends come
      # from the Release converter's --list-libraries.
      build_main
      bash tests/package-check.sh build
      ;;
    recipe)
      build_main corvanel-convert
      bash tests/parallel-recipe.sh build
      ;;
  esac
}

for stage in "$@"; do
  echo "== scripts/test.sh: $stage"
  run_stage "$stage"
done
