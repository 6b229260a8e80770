#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those that are missing.
set -euo pipefail

packages=(
  # toolchain and tests
  build-essential cmake ninja-build pkg-config libgtest-dev clang libclang-rt-14-dev
  # codec development headers (the libraries themselves are bound at run time)
  libflac-dev libvorbis-dev libogg-dev libmpcdec-dev libopusfile-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # MP3 decoding (bound at run time by soname)
  libmpg123-0 libmpg123-dev
  # WavPack (bound at run time by soname) and its tools for fixtures and tests
  libwavpack1 libwavpack-dev wavpack
  # AIFF and AIFF-C (bound at run time by soname; libsndfile1-dev below has the headers)
  libsndfile1
  # the text encoding of cue sheets without a BOM (bound at run time by soname)
  libuchardet0 libuchardet-dev
  # the CRC-32 of Monkey's Audio and TTA frames
  zlib1g-dev
  # the window
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-noto-cjk libqt6svg6
  # independent readers and encoders for tests and fixtures
  libsndfile1-dev sox flac vorbis-tools musepack-tools lame ffmpeg id3v2 opus-tools shntool
  # readers of the tag chunks a --tags output carries
  python3-mutagen libimage-exiftool-perl
  # what a test sees of the system calls a run makes
  strace
  # the desktop run under a virtual X server
  xvfb xdotool xclip imagemagick x11-utils
  # the window on Wayland (data-control client, headless sway run) and its
  # failure notices over D-Bus (a private session bus in the tests)
  qt6-wayland libwayland-dev libxcb1-dev sway wl-clipboard wtype dbus
  # Qt's own texts (context menus, dialog buttons) in the window's Japanese
  qt6-translations-l10n
  # the corrupt-input corpus and the benchmarks
  python3 time libjmac-java default-jre-headless
  # the Debian package and its check, the several-machines recipe
  dpkg-dev fakeroot lintian man-db bash-completion parallel
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
