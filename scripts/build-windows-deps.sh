#!/usr/bin/env bash
# Builds the libraries the Windows build links and Debian packages only for Linux: libpng,
# libjpeg and libFLAC, static, from Debian 12's own sources, with the mingw-w64 cross compiler.
# zlib for Windows comes from Debian's libz-mingw-w64-dev. Everything is installed into
#   .deps/mingw-w64   (or the folder given as the first argument)
# and built once: a later run returns at once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${1:-$root/.deps/mingw-w64}"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
jobs="${JOBS:-2}"
stamp="$prefix/.complete"
[ -f "$stamp" ] && exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix"

# configure, build and install one CMake project into the prefix
build() {
    local name="$1" src="$2"
    shift 2
    echo "-- $name for Windows"
    cmake -S "$src" -B "$work/$name-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
          -DCORVANE_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
          -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name.log" 2>&1 \
        && cmake --build "$work/$name-build" -j"$jobs" >>"$work/$name.log" 2>&1 \
        && cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1 \
        || { tail -n 40 "$work/$name.log" >&2; echo "building $name for Windows failed" >&2; exit 1; }
}

"$root/scripts/apt-source.sh" libpng1.6 "$work/libpng"
build libpng "$work/libpng" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
      -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include

"$root/scripts/apt-source.sh" libjpeg-turbo "$work/libjpeg"
build libjpeg "$work/libjpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF \
      -DCMAKE_INSTALL_DEFAULT_LIBDIR=lib
# Debian installs jpegint.h too; the framework defines JPEG_INTERNALS, which includes it.
cp "$work/libjpeg/jpegint.h" "$prefix/include/"

"$root/scripts/apt-source.sh" flac "$work/flac"
build flac "$work/flac" -DWITH_OGG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
      -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DBUILD_CXXLIBS=OFF -DINSTALL_CMAKE_CONFIG_MODULE=OFF \
      -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF \
      -DINSTALL_PKGCONFIG_MODULES=ON

# The framework includes jpeglib.h inside a namespace after <windows.h>, whose rpcndr.h already
# defines 'boolean'; libjpeg's Windows jconfig.h then skips its typedef, and the framework's
# 'using jpeglibNamespace::boolean' finds nothing. The typedef is made unconditional.
sed -i 's/^#ifndef __RPCNDR_H__.*$/#if 1/' "$prefix/include/jconfig.h"

touch "$stamp"
echo "Windows libraries in $prefix"
