# Sourced: a throw-away Wine prefix in the build tree and a persistent
# wineserver for it, ended when the sourcing shell exits.
#
#   . scripts/wine-env.sh
#
# Sets WINEPREFIX=build/win32/wineprefix, or $SECMODULE_WINEPREFIX when set
# (32-bit, made with wineboot -i on first use), a quiet WINEDEBUG that still
# names a DLL that fails to load,
# no Mono or Gecko installer, and no display. A persistent wineserver
# (wineserver -p) lets each test program start in a fraction of a second; the
# EXIT trap ends exactly that server (wineserver -k on the same prefix), and
# only when this script started it.
_secmodule_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${SECMODULE_WINEPREFIX:-$_secmodule_root/build/win32/wineprefix}
export WINEARCH=win32
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

secmodule_wine_stop() {
  if [ -n "${_secmodule_wineserver_started:-}" ]; then
    WINEPREFIX=$_secmodule_wineserver_started wineserver -k 2>/dev/null || true
    _secmodule_wineserver_started=
  fi
}

# A fresh prefix is made with a server of its own, which ends on its own
# once wineboot is done: only then is the prefix complete (system.reg
# written), and the services that the persistent server starts below know
# every service the prefix has.
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi

# wineserver forks into the background once its socket is ready; it refuses
# to start when a server already runs for this prefix, and that server is
# then left alone.
if [ -z "${_secmodule_wineserver_started:-}" ]; then
  if wineserver -p 2>/dev/null; then
    _secmodule_wineserver_started=$WINEPREFIX
    trap secmodule_wine_stop EXIT
  fi
fi

# Starts the prefix's system processes (services, winedevice, explorer) now,
# with no terminal or pipe of the caller's: a process started later would
# otherwise hand them its stdout, and a reader of that pipe (ctest, gtest
# discovery) would wait for them to end.
wineboot </dev/null >/dev/null 2>&1
