/*
 * Checks that the identity read from a Unix socket is that of the process that made the
 * connection, even when another process asks, and that a failed read returns the errno value and
 * leaves the caller's struct untouched.
 */
#include "devsvc/peer_identity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace sm::devsvc {
namespace {

TEST(PeerIdentity, ThePeerOfAConnectedSocketIsTheProcessThatMadeIt) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  PeerIdentity peer;
  ASSERT_EQ(ReadPeerIdentity(pair[0], peer), 0);
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.gid, getegid());
  close(pair[0]);
  close(pair[1]);
}

// The kernel records the peer when the connection is made: a child that
// inherits the other end is not who connected.
TEST(PeerIdentity, TheRecordIsTakenAtConnectTime) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t child = fork();
  // The child asks about the inherited end and should see its parent, not itself. It reports
  // through its exit code, and _exit keeps it from running the test program's exit handlers or
  // flushing copied output buffers.
  if (child == 0) {
    PeerIdentity seen;
    _exit(ReadPeerIdentity(pair[1], seen) == 0 && seen.pid == getppid() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS is meaningful only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw another peer than its parent";
  close(pair[0]);
  close(pair[1]);
}

TEST(PeerIdentity, NoSocketNoIdentityAndThePeerIsLeftAsItWas) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const struct {
    const char* what;
    int fd;
    int error;
  } kCases[] = {
      {"a pipe", pipeFds[0], ENOTSOCK},
      {"a closed descriptor", -1, EBADF},
  };
  for (const auto& k : kCases) {
    // Distinct non-zero values, so a field cleared or overwritten on failure is noticed.
    PeerIdentity peer{7, 8, 9};
    EXPECT_EQ(ReadPeerIdentity(k.fd, peer), k.error) << k.what;
    EXPECT_EQ(peer.pid, 7) << k.what;
    EXPECT_EQ(peer.uid, 8u) << k.what;
    EXPECT_EQ(peer.gid, 9u) << k.what;
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace sm::devsvc
