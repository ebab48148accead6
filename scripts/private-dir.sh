# Sourced: the one place the scripts and the test runners make their private
# directories.
#
#   . scripts/private-dir.sh
#   work=$(secmodule_private_dir PREFIX)
#
# secmodule_private_dir makes a fresh directory PREFIX-XXXXXX with mode 0700
# under $TMPDIR, else /tmp, and prints its path; the caller removes it. What
# holds sockets, device directories or named objects lives there and never
# under the build tree: that tree is as deep as the folder it was cloned
# into, and the name of a Unix socket holds at most 107 bytes. The C++ side
# is tests/support/private_dir.h.
secmodule_private_dir() {
  mktemp -d "${TMPDIR:-/tmp}/${1:?usage: secmodule_private_dir PREFIX}-XXXXXX"
}
