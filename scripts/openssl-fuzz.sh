#!/usr/bin/env bash
# A static libcrypto with libFuzzer's coverage instrumentation and ASan
# (clang 14, -fsanitize=fuzzer-no-link,address), built from Debian's source
# package of the installed OpenSSL, so that the fuzz targets see the edges
# they reach inside OpenSSL (the ASN.1, PEM and X.509 parsers) and ASan
# checks its memory too. Only the fuzz preset uses it; the other presets keep
# the system libcrypto.
#
#   scripts/openssl-fuzz.sh        build into build/openssl-fuzz/install
#                                  (cached: nothing to do when the installed
#                                  source version is already built)
#
# Needs a deb-src entry for apt-get source: one is added (a copy of the
# Debian entry with Types: deb-src) when none exists.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$PWD/build/openssl-fuzz
prefix=$out/install
mkdir -p "$out"

# The source of the installed version when Debian still has it, else the
# newest 3.0 source it has (same API; the fuzz preset compiles against the
# headers installed with it).
installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
[ -n "$installed" ] || { echo "openssl-fuzz: libssl-dev is not installed (scripts/install-deps.sh)" >&2; exit 1; }

if ls "$prefix"/.built-* >/dev/null 2>&1 && [ -e "$prefix/lib/libcrypto.a" ]; then
  echo "openssl-fuzz: $(basename "$(ls "$prefix"/.built-* | head -n1)" | sed 's/^.built-//') already built in $prefix"
  exit 0
fi

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

tarball=$(ls "$out"/openssl_3.0.*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | sort -V | tail -n1 || true)
if [ -z "$tarball" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    # A deb822 copy of the Debian entries, for source packages only.
    as_root sh -c "sed 's/^Types: deb\$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/debian-src.sources"
    as_root apt-get update -qq
  fi
  # The .dsc of the newest security upload may be missing while the upstream
  # tarball (all the build needs) downloads: accept that.
  (cd "$out" && { apt-get source --download-only "openssl=$installed" >/dev/null 2>&1 ||
    apt-get source --download-only openssl >/dev/null 2>&1 || true; })
  tarball=$(ls "$out"/openssl_3.0.*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | sort -V | tail -n1 || true)
  [ -n "$tarball" ] || { echo "openssl-fuzz: no openssl 3.0 source (apt-cache showsrc openssl)" >&2; exit 1; }
fi
upstream=$(basename "$tarball" | sed -E 's/^openssl_(.*)\.orig\.tar\..*$/\1/')
stamp=$prefix/.built-$upstream

src=$out/src-$upstream
rm -rf "$src"
mkdir -p "$src"
tar -xf "$tarball" -C "$src" --strip-components=1

# At most 4 jobs: the machine is shared.
jobs=${OPENSSL_FUZZ_JOBS:-4}
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -fPIC -O1 -g"
(
  cd "$src"
  CC=clang-14 ./Configure linux-x86_64 no-shared no-tests no-module no-engine no-dso \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" $flags >"$out/configure.log" 2>&1
  make -j"$jobs" build_libs >"$out/build.log" 2>&1
  make install_dev >"$out/install.log" 2>&1
) || { echo "openssl-fuzz: build failed; see $out/*.log" >&2; exit 1; }
rm -f "$prefix"/.built-*
touch "$stamp"
rm -rf "$src"
echo "openssl-fuzz: $upstream built in $prefix"
