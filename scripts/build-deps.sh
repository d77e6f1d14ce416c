#!/usr/bin/env bash
# Cross-builds the third-party libraries for x86_64-w64-mingw32 from Debian's
# source packages: libvpx (VP9 only), Opus, libyuv, mbedTLS, and GoogleTest
# from Debian's googletest sources.
#
# The result is installed into $KELVARON_DEPS_ROOT/<key>, where the key is a
# hash of this script, the source package versions and the compiler version,
# so a changed recipe or a new Debian upload builds a fresh prefix and an
# unchanged one is reused as it is.
#
#   build-deps.sh                 build when missing, then print nothing
#   build-deps.sh --print-prefix  print the prefix folder (builds when missing)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"

sources=(libvpx opus libyuv mbedtls)
cross=x86_64-w64-mingw32
cc="$cross-gcc-posix"
cxx="$cross-g++-posix"

# Source entries: the machine's Debian sources get deb-src next to deb by
# rewriting their Types line (deb822 files) or by mirroring deb lines
# (one-line format). No host name is written here: the existing entries are used.
enable_deb_src() {
  local changed=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    if grep -qE '^Types:[[:space:]]*deb[[:space:]]*$' "$f"; then
      sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$f"
      changed=1
    fi
  done
  if [[ -f /etc/apt/sources.list ]] && ! grep -qE '^deb-src ' /etc/apt/sources.list \
     && grep -qE '^deb ' /etc/apt/sources.list; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >>/etc/apt/sources.list
    changed=1
  fi
  if ((changed)) || ! apt-cache showsrc mbedtls 2>/dev/null | grep -q '^Version:'; then
    log "updating package lists (source entries)"
    apt-get update -qq >/dev/null
  fi
}

src_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1
}

compute_key() {
  local v s
  v=""
  for s in "${sources[@]}"; do v+="$s=$(src_version "$s");"; done
  v+="googletest=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null);"
  v+="cc=$($cxx -dumpversion 2>/dev/null);"
  { printf '%s' "$v"; cat "${BASH_SOURCE[0]}"; } | sha256sum | cut -c1-16
}

fetch_source() { # name -> prints the unpacked folder
  local name=$1 work=$2
  (cd "$work" && apt-get source -qq --download-only "$name" >/dev/null 2>&1 \
     && dpkg-source -x --no-check ./"${name}"_*.dsc "$name-src" >/dev/null 2>&1)
  echo "$work/$name-src"
}

# libvpx's threads use Windows' own locks and condition variables: configure
# finds the posix compiler's pthread.h and would build them on winpthreads,
# whose every wait and wake is a kernel object (under Wine a trip to its
# server), which held VP9 decoding and encoding near 0.65 of the same work
# built natively. Only the library itself is built and installed: the
# rate-control library beside it (C++, which includes pthread.h) is not used.
vpx_headers=(vp8.h vp8cx.h vp8dx.h vpx_codec.h vpx_decoder.h vpx_encoder.h vpx_ext_ratectrl.h
  vpx_frame_buffer.h vpx_image.h vpx_integer.h)
build_libvpx() {
  local src=$1 prefix=$2 h
  (cd "$src" && mkdir -p _build && cd _build && \
    CROSS="$cross-" CC="$cc" CXX="$cxx" AR="$cross-ar" LD="$cc" STRIP="$cross-strip" \
    ../configure --target=x86_64-win64-gcc --prefix="$prefix" \
      --disable-vp8 --enable-vp9 --disable-examples --disable-tools \
      --disable-docs --disable-unit-tests --enable-static --disable-shared \
      --enable-pic --disable-install-bins --as=nasm && \
    sed -i 's/^#define HAVE_PTHREAD_H 1$/#define HAVE_PTHREAD_H 0/' vpx_config.h && \
    grep -qx '#define HAVE_PTHREAD_H 0' vpx_config.h && \
    make -j"$(jobs_count)" libvpx.a && \
    install -d "$prefix/lib" "$prefix/include/vpx" && \
    install -m 644 libvpx.a "$prefix/lib/" && \
    for h in "${vpx_headers[@]}"; do install -m 644 "../vpx/$h" "$prefix/include/vpx/" || exit 1; done)
}

build_opus() {
  local src=$1 prefix=$2
  (cd "$src" && mkdir -p _build && cd _build && \
    ../configure --host="$cross" CC="$cc" --prefix="$prefix" --disable-shared --enable-static \
      --disable-doc --disable-extra-programs --disable-stack-protector \
      CFLAGS="-O2 -D_FORTIFY_SOURCE=0" && \
    make -j"$(jobs_count)" && make install)
}

build_libyuv() {
  local src=$1 prefix=$2
  # Only the static library is wanted; the tools and tests need libjpeg/gtest.
  (cd "$src" && mkdir -p _build && cd _build && \
    cmake .. -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON && \
    ninja yuv && \
    install -d "$prefix/lib" "$prefix/include" && \
    install -m 644 libyuv.a "$prefix/lib/" && \
    cp -r ../include/libyuv ../include/libyuv.h "$prefix/include/")
}

build_mbedtls() {
  local src=$1 prefix=$2
  (cd "$src" && mkdir -p _build && cd _build && \
    cmake .. -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
      -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF && \
    ninja && ninja install)
}

build_googletest() {
  local prefix=$1 work=$2
  mkdir -p "$work/gtest"
  (cd "$work/gtest" && \
    cmake /usr/src/googletest -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON && \
    ninja && ninja install)
}

run_logged() { # log file, command...
  local logf=$1
  shift
  if ! "$@" >"$logf" 2>&1; then
    log "failed: $* (last lines of its log follow)"
    tail -n 40 "$logf" >&2
    exit 1
  fi
}

main() {
  enable_deb_src
  local key prefix
  key=$(compute_key)
  prefix="$KELVARON_DEPS_ROOT/$key"
  if [[ -f "$prefix/.complete" ]]; then
    [[ "${1:-}" == "--print-prefix" ]] && echo "$prefix"
    return 0
  fi
  log "building dependencies into $prefix (nothing cached for key $key)"
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvaron-deps.XXXXXX")
  trap 'rm -rf "$work"' RETURN
  rm -rf "$prefix.partial"
  mkdir -p "$prefix.partial"
  local s
  for s in "${sources[@]}"; do
    log "  $s $(src_version "$s")"
    local dir
    dir=$(fetch_source "$s" "$work")
    run_logged "$work/$s.log" "build_$s" "$dir" "$prefix.partial"
  done
  log "  googletest $(dpkg-query -W -f='${Version}' googletest)"
  run_logged "$work/googletest.log" build_googletest "$prefix.partial" "$work"
  touch "$prefix.partial/.complete"
  rm -rf "$prefix"
  mv "$prefix.partial" "$prefix"
  [[ "${1:-}" == "--print-prefix" ]] && echo "$prefix"
  return 0
}

main "$@"
