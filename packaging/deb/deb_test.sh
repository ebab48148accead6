#!/usr/bin/env bash
# Builds the Debian packages from this build tree, installs them on this
# machine (dpkg -i), runs the installed smtool and smtokend, removes them
# (dpkg -r) and checks nothing is left; then runs lintian over them, which
# must report nothing beyond the findings explained in docs/packaging.md.
# Exit 77 (skipped) when not root, without dpkg, or when a secmodule package
# is already installed here (it is not this test's to remove).
# usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
packages=(secmodule-tools libsecmodule-dev libsecmodule1)
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
command -v dpkg >/dev/null && command -v cpack >/dev/null || skip "dpkg or cpack missing"
# One run at a time on this machine, whichever build tree it comes from:
# the packages are installed system-wide.
exec 9>/tmp/secmodule-deb-test.lock
flock 9
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then skip "$p is installed already"; fi
done

tmp=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then dpkg -r "${packages[@]}" >/dev/null 2>&1 || true; fi
  # dpkg -r keeps the packages' records (state rc); the machine is left as it was.
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cpack -G DEB -B "$tmp" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" || { cat "$tmp/cpack.log"; exit 1; }
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq 3 ] || { echo "expected 3 packages, got: ${debs[*]}"; exit 1; }
for d in "${debs[@]}"; do echo "== $(basename "$d"): $(dpkg-deb -f "$d" Depends)"; done

# Each package's copyright file; the tools' one with the notices of the code
# compiled into smtool and smtokend.
copyright() { dpkg-deb --fsys-tarfile "$tmp/$1"_*.deb | tar -xO "./usr/share/doc/$1/copyright"; }
for p in "${packages[@]}"; do
  text=$(copyright "$p")
  grep -q "^Copyright: [0-9-]* the secmodule authors" <<<"$text" || { echo "$p: no copyright file of the project"; exit 1; }
done
text=$(copyright secmodule-tools)
for notice in libcli11-dev nlohmann-json3-dev libfmt-dev; do
  grep -q "the Debian package $notice)" <<<"$text" || { echo "secmodule-tools: the notice of $notice is missing"; exit 1; }
done

# The p11-kit module file, naming the module where the same package puts it.
p11kit_file=./usr/share/p11-kit/modules/secmodule.module
module=$(dpkg-deb --fsys-tarfile "$tmp"/libsecmodule1_*.deb | tar -xO "$p11kit_file" | sed -n 's/^module: //p')
[ "$module" = /usr/lib/pkcs11/libsecmodule-pkcs11.so ] || { echo "$p11kit_file names module '$module'"; exit 1; }
contents=$(dpkg-deb -c "$tmp"/libsecmodule1_*.deb)
grep -q " \.$module\$" <<<"$contents" || { echo "$module is not in libsecmodule1"; exit 1; }

# The tools' man pages and bash completions, made from their command lines.
contents=$(dpkg-deb -c "$tmp"/secmodule-tools_*.deb)
for f in share/man/man1/smtool.1.gz share/man/man1/smtokend.1.gz share/bash-completion/completions/smtool \
  share/bash-completion/completions/smtokend; do
  grep -q " \./usr/$f\$" <<<"$contents" || { echo "secmodule-tools lacks /usr/$f"; exit 1; }
done

installed=1
dpkg -i "${debs[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; exit 1; }
version=$(dpkg-deb -f "$tmp"/libsecmodule1_*.deb Version)
[ "$(/usr/bin/smtool --version)" = "smtool ${version%-*}" ] || { echo "smtool --version: $(/usr/bin/smtool --version)"; exit 1; }
[ "$(/usr/bin/smtokend --version)" = "smtokend ${version%-*}" ] || { echo "smtokend --version failed"; exit 1; }
# The library as an application finds it: by its SONAME through ld.so.
ldd /usr/bin/smtool | grep -Eq 'libsecmodule.so.1 => (/usr)?/lib/libsecmodule.so.1' || { ldd /usr/bin/smtool; exit 1; }
pkg-config --exists secmodule || { echo "secmodule.pc not found by pkg-config"; exit 1; }
# p11-kit finds the module by its module file (loaded, without a token).
if command -v p11-kit >/dev/null; then
  modules=$(p11-kit list-modules 2>&1)
  grep -q "^secmodule: /usr/lib/pkcs11/libsecmodule-pkcs11.so$" <<<"$modules" || {
    echo "$modules"; echo "p11-kit does not list the module"; exit 1; }
fi
# The installed completion defines its function and the page lists a subcommand's options.
bash -c 'source /usr/share/bash-completion/completions/smtool && declare -F _smtool >/dev/null' || {
  echo "the installed completion of smtool does not load"; exit 1; }
zcat /usr/share/man/man1/smtool.1.gz | grep -q '^\.SS "smtool key generate"' || { echo "smtool(1) lacks key generate"; exit 1; }
dpkg -r "${packages[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; exit 1; }
installed=0
for f in /usr/bin/smtool /usr/bin/smtokend /usr/include/secmodule /usr/share/p11-kit/modules/secmodule.module \
  /usr/share/man/man1/smtool.1.gz /usr/share/bash-completion/completions/smtool; do
  [ ! -e "$f" ] || { echo "$f left after dpkg -r"; exit 1; }
done
ldconfig -p | grep -q libsecmodule.so.1 && { echo "libsecmodule.so.1 still in the ld.so cache"; exit 1; }
echo "installed, ran and removed"

if command -v lintian >/dev/null; then
  # Explained in docs/packaging.md.
  explained=initial-upload-closes-no-bugs,maintscript-calls-ldconfig
  explained+=,pkg-config-unavailable-for-cross-compilation
  lintian --allow-root --suppress-tags "$explained" --fail-on error,warning "${debs[@]}" || {
    echo "lintian found something new: fix it or explain it in docs/packaging.md"; exit 1; }
  echo "lintian: nothing beyond the explained findings"
else
  echo "lintian not installed: not run (scripts/install-deps.sh installs it)"
fi
