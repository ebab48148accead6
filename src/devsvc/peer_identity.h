// Who is on the other end of a connected Unix socket.
//
// The kernel records the peer's process, user and group when the connection
// is made (SO_PEERCRED), so the peer cannot change them afterwards. The
// library asks who serves the device socket before it sends anything; the
// soft token asks who connected before it serves them; smtool diag asks to
// explain a refusal.
#pragma once

#include <sys/types.h>

namespace sm::devsvc {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The identity of the peer of the connected Unix socket `fd`. Returns 0, or
// the errno value the system failed with (EPROTO when it answered with a
// record of another size); `peer` is left as it was then.
int ReadPeerIdentity(int fd, PeerIdentity& peer);

}  // namespace sm::devsvc
