/*
 * Asks the kernel for a connected socket's peer credentials, copying them out only after the call
 * and the size check succeed.
 */
#include "devsvc/peer_identity.h"

#include <sys/socket.h>

#include <cerrno>

namespace sm::devsvc {

int ReadPeerIdentity(int fd, PeerIdentity& peer) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return errno;
  if (length != sizeof cred) return EPROTO;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  return 0;
}

}  // namespace sm::devsvc
