#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and run Kelvaron: system packages, the
# cross-built dependencies (cached outside the clone) and the CMake build.
# Safe to run again: every step checks what is already there.
#
#   scripts/setup.sh            packages + dependencies + build
#   scripts/setup.sh --no-build packages + dependencies only
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  gcc cmake ninja-build ccache lld llvm-14 make pkg-config nasm dpkg-dev
  wine wine64 xvfb xserver-xephyr xauth x11-apps xdotool imagemagick
  fonts-wqy-microhei fonts-dejavu-core
  iproute2 iptables openssl
  python3 python3-cryptography
  ffmpeg x265 vpx-tools mkvtoolnix mediainfo libjpeg-turbo-progs
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  tinyproxy microsocks
  pulseaudio pulseaudio-utils sox libopus-dev
  googletest nlohmann-json3-dev
  # the desktop runner reads the stacks of a test program that hung
  gdb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as tinyproxy would start a system daemon on install; the
  # tests start their own instances, so no service may start here.
  own_policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    own_policy=1
  fi
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [[ -n "$own_policy" ]]; then rm -f /usr/sbin/policy-rc.d; fi
fi

bash "$root/scripts/build-deps.sh"

if [[ "${1:-}" != "--no-build" ]]; then
  configure_and_build
fi
