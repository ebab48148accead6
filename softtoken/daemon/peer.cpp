#include "daemon/peer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sm::softtoken {
namespace {

// The peer's supplementary groups as the kernel recorded them at connect
// time. Where the kernel cannot tell (before Linux 4.13), the groups of the
// user's entry in the group database.
bool ReadGroups(int fd, PeerCredentials& peer, std::string& error) {
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      peer.groups = std::move(groups);
      return true;
    }
    if (errno == ERANGE && length / sizeof(gid_t) > groups.size()) {
      groups.resize(length / sizeof(gid_t));
      continue;
    }
    if (errno != ENOPROTOOPT) {
      error = std::string("SO_PEERGROUPS: ") + std::strerror(errno);
      return false;
    }
    break;
  }
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(peer.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    peer.groups.clear();  // no entry: the primary group is all there is
    return true;
  }
  int count = 32;
  groups.assign(static_cast<std::size_t>(count), 0);
  while (getgrouplist(pw.pw_name, peer.gid, groups.data(), &count) < 0) {
    groups.assign(static_cast<std::size_t>(count), 0);
  }
  groups.resize(static_cast<std::size_t>(count));
  peer.groups = std::move(groups);
  return true;
}

}  // namespace

bool ReadPeerCredentials(int fd, PeerCredentials& peer, std::string& error) {
  if (const int err = devsvc::ReadPeerIdentity(fd, peer); err != 0) {
    error = std::string("SO_PEERCRED: ") + std::strerror(err);
    return false;
  }
  return ReadGroups(fd, peer, error);
}

bool PeerAllowed(const PeerCredentials& peer, uid_t owner, std::optional<gid_t> group) {
  if (peer.uid == owner || peer.uid == 0) return true;
  if (!group) return false;
  return peer.gid == *group || std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

}  // namespace sm::softtoken
