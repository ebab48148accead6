#!/usr/bin/env bash
# Installs the Debian packages the build, the tests (gdb for the core-dump
# check; OpenSC, GnuTLS, NSS's tools and the OpenSSL pkcs11 engine for the PKCS#11
# module's client tests), the tools and the benchmarks (SoftHSM2 for comparison, gnuplot for
# the plot) and the packaging (lintian for the .debs, man-db for the man
# page check) need, and only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 lld-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libsqlite3-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev
  softhsm2 libp11-kit-dev opensc gnutls-bin libengine-pkcs11-openssl libnss3-tools gnuplot-nox
  gdb
  lintian man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
