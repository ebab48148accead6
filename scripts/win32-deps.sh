#!/usr/bin/env bash
# What the win32 preset needs, and only what is missing:
#   - the mingw-w64 cross toolchain (i686, posix thread model), Wine 8.0 with
#     its 32-bit loader (the i386 architecture is added for wine32), and
#     llvm-dlltool (llvm-14) for an MSVC-style import library;
#   - a static OpenSSL 3 libcrypto for mingw, built from Debian's source
#     package of the installed libssl-dev into
#     build/win32-deps/openssl-<version> (cached: a second run with the same
#     source version does nothing).
#
#   scripts/win32-deps.sh          prints the OpenSSL prefix on its last line
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
installed_ok() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# --- Debian packages ---------------------------------------------------------
packages=(mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine wine32:i386 wine64 llvm-14)
missing=()
for p in "${packages[@]}"; do installed_ok "$p" || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "win32-deps: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- OpenSSL 3 libcrypto for mingw ------------------------------------------
out=$PWD/build/win32-deps
mkdir -p "$out"
installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
[ -n "$installed" ] || { echo "win32-deps: libssl-dev is not installed (scripts/install-deps.sh)" >&2; exit 1; }
# Debian's version minus the revision and epoch: 3.0.19-1~deb12u2 -> 3.0.19.
upstream=${installed#*:}
upstream=${upstream%%-*}
prefix=$out/openssl-$upstream

if [ -e "$prefix/.built" ] && [ -e "$prefix/lib/libcrypto.a" ]; then
  echo "win32-deps: OpenSSL $upstream for mingw already in $prefix"
  echo "$prefix"
  exit 0
fi

tarball=$(ls "$out"/openssl_"$upstream".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
if [ -z "$tarball" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    # A deb822 copy of the Debian entries, for source packages only.
    as_root sh -c "sed 's/^Types: deb\$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/debian-src.sources"
    as_root apt-get update -qq
  fi
  # The .dsc of the newest security upload may be missing while the upstream
  # tarball (all the build needs) downloads: accept that.
  (cd "$out" && { apt-get source --download-only "openssl=$installed" >/dev/null 2>&1 || true; })
  tarball=$(ls "$out"/openssl_"$upstream".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  [ -n "$tarball" ] || { echo "win32-deps: no source for openssl $installed (apt-cache showsrc openssl)" >&2; exit 1; }
fi

src=$out/src-$upstream
rm -rf "$src" "$prefix"
mkdir -p "$src"
tar -xf "$tarball" -C "$src" --strip-components=1
jobs=${WIN32_DEPS_JOBS:-$(nproc)}
(
  cd "$src"
  ./Configure mingw --cross-compile-prefix=i686-w64-mingw32- no-shared no-tests \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >"$out/configure.log" 2>&1
  make -j"$jobs" build_libs >"$out/build.log" 2>&1
  make install_dev >"$out/install.log" 2>&1
) || { echo "win32-deps: OpenSSL build failed; see $out/*.log" >&2; exit 1; }
touch "$prefix/.built"
rm -rf "$src"
echo "win32-deps: OpenSSL $upstream for mingw built in $prefix"
echo "$prefix"
