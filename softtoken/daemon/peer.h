// Who may connect to the service: the service's own user, root, and on the
// device socket the members of the device directory's group. The check
// uses the credentials the kernel recorded when the peer connected
// (devsvc::ReadPeerIdentity, SO_PEERGROUPS), so a peer cannot change them
// afterwards.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "devsvc/peer_identity.h"

namespace sm::softtoken {

// Who connected (process, user, primary group) and the user's
// supplementary groups.
struct PeerCredentials : devsvc::PeerIdentity {
  std::vector<gid_t> groups;  // supplementary groups
};

// The credentials of the peer of the connected Unix socket `fd`. False (and
// a message) when the system gives none.
bool ReadPeerCredentials(int fd, PeerCredentials& peer, std::string& error);

// Whether `peer` may use a socket of a service that runs as `owner`: the
// owner and root always, and the members of `group` (primary or
// supplementary) when one is given.
bool PeerAllowed(const PeerCredentials& peer, uid_t owner, std::optional<gid_t> group);

}  // namespace sm::softtoken
