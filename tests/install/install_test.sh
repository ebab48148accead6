#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds and runs a small
# C consumer against it, once found with find_package(secmodule CONFIG) and
# once with pkg-config; checks the library's SONAME link on the way.
# usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [C_FLAGS]
set -euo pipefail
build=$1 source=$2 cc=$3 cflags=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }

lib=$(find "$prefix" -name 'libsecmodule.so' -print -quit)
[ -n "$lib" ] || { echo "libsecmodule.so not installed"; exit 1; }
libdir=$(dirname "$lib")
soname=$(readelf -d "$libdir/libsecmodule.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libsecmodule.so.1 ] || { echo "SONAME is '$soname', not libsecmodule.so.1"; exit 1; }
[ "$(readlink "$lib")" = libsecmodule.so.1 ] || { echo "libsecmodule.so does not link to the SONAME"; exit 1; }
for f in include/secmodule/secmodule.h include/secmodule/secmodule_status.h bin/smtool bin/smtokend; do
  [ -e "$prefix/$f" ] || { echo "$f not installed"; exit 1; }
done

echo "== find_package(secmodule CONFIG)"
cmake -S "$source/tests/install/consumer" -B "$tmp/cmake" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/configure.log" || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/cmake" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
"$tmp/cmake/consumer"

echo "== pkg-config secmodule"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion secmodule)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/secmodule.pc")" ]
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -o "$tmp/consumer-pc" "$source/tests/install/consumer.c" $(pkg-config --cflags --libs secmodule) \
  -Wl,-rpath,"$(pkg-config --variable=libdir secmodule)"
"$tmp/consumer-pc"
