// The device directory and the device service are checked before the
// library trusts the device socket: OpenDeviceFile over directory modes and
// service users, and the failed open an application sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "devsvc/device_directory.h"
#include "platform/device_file.h"
#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::platform {
namespace {

constexpr uid_t kNobody = 65534;

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// A socket bound to trnusb-0 in `dir`; listening at once, or by a child
// process under another uid (Serve).
class Socket {
 public:
  explicit Socket(const std::filesystem::path& dir) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / devsvc::DeviceSocketName()).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
  }
  ~Socket() {
    close(fd_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  // Listens in this process, without blocking in accept.
  void Listen() {
    ASSERT_EQ(fcntl(fd_, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(listen(fd_, 8), 0);
  }

  // True when a connection waits to be accepted (a connect completes into
  // the backlog before it returns, so this looks at what already happened).
  bool ConnectionWaiting() {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }

  // A child that becomes `uid`, listens (the peer credentials a client sees
  // are the listener's at that moment), accepts one connection and reports
  // the bytes it received before the client closed it, or the first
  // request's header once that much came (it then closes the connection
  // instead of answering, which fails the request). Returns once the child
  // listens.
  void ServeAs(uid_t uid) {
    int ready[2], result[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      if ((uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) || listen(fd_, 8) != 0) _exit(1);
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      const int c = accept(fd_, nullptr, nullptr);
      unsigned long total = 0;
      char buffer[256];
      for (ssize_t n; c >= 0 && total < 16 && (n = read(c, buffer, sizeof buffer)) > 0;) {
        total += static_cast<unsigned long>(n);
      }
      _exit(write(result[1], &total, sizeof total) == sizeof total ? 0 : 1);
    }
    close(ready[1]);
    close(result[1]);
    result_ = result[0];
    char byte = 0;
    const ssize_t n = read(ready[0], &byte, 1);
    close(ready[0]);
    ASSERT_EQ(n, 1) << "the child did not get to listen as uid " << uid;
  }

  // What the child received on its connection; waits for the client to
  // close it.
  unsigned long BytesReceived() {
    unsigned long total = ~0ul;
    EXPECT_EQ(read(result_, &total, sizeof total), static_cast<ssize_t>(sizeof total));
    close(result_);
    return total;
  }

 private:
  int fd_;
  pid_t child_ = -1;
  int result_ = -1;
};

TEST(DeviceTrust, DirectoryModes) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {
      {0700, true},  {0750, true},  {0755, true},  {0770, false}, {0775, false}, {0720, false},
      {0777, false}, {0702, false}, {01770, true},  {01730, true},  {01777, false}, {01707, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ModeText(c.mode));
    test::TempDeviceDir dir;
    Socket socket(dir.path());
    socket.Listen();
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    OsError error = OsError::kNone;
    const std::unique_ptr<DeviceFile> file = OpenDeviceFile(0, error);
    EXPECT_EQ(file != nullptr, c.accepted);
    EXPECT_EQ(socket.ConnectionWaiting(), c.accepted);  // a refused directory is not even connected to
    if (!c.accepted) {
      EXPECT_EQ(error, OsError::kAccessDenied);
    }
  }
}

class DeviceTrustAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service under another uid";
  }
};

TEST_F(DeviceTrustAsRoot, ServiceUsers) {
  struct Case {
    const char* name;
    uid_t owner, service;
    bool accepted;
  };
  const Case cases[] = {
      {"service is the directory's owner", kNobody, kNobody, true},
      {"service is root", kNobody, 0, true},
      {"service is another user", 0, kNobody, false},
      {"service is another user than the owner", kNobody, kNobody - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDeviceDir dir;
    Socket socket(dir.path());
    ASSERT_EQ(chown(dir.path().c_str(), c.owner, c.owner), 0);
    socket.ServeAs(c.service);
    OsError error = OsError::kNone;
    std::unique_ptr<DeviceFile> file = OpenDeviceFile(0, error);
    EXPECT_EQ(file != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error, OsError::kAccessDenied);
    }
    file.reset();
    EXPECT_EQ(socket.BytesReceived(), 0u);
  }
}

TEST_F(DeviceTrustAsRoot, AnotherUsersServiceGetsNothingAndTheOpenFails) {
  // A group member's socket where the device socket belongs: the module
  // sends neither its registration nor the open request.
  test::TempDeviceDir dir;
  Socket socket(dir.path());
  socket.ServeAs(kNobody);
  std::uint32_t handle = 1;
  EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_E_OPEN_FAILED);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(socket.BytesReceived(), 0u);
}

TEST(DeviceTrust, AnUntrustedDirectoryGivesTheFailedOpenStatus) {
  struct Case {
    mode_t mode;
    std::uint16_t status;
  };
  for (const Case& c : {Case{0777, SM_E_OPEN_FAILED}, Case{0770, SM_E_OPEN_FAILED}, Case{01770, SM_OK}}) {
    SCOPED_TRACE(ModeText(c.mode));
    test::TempDeviceDir dir;
    test::ScriptedDevice device(dir.path());
    device.Push(test::Reply::Ok(test::Frame(0, 2, {1, 0})));
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    std::uint32_t handle = 0;
    EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), c.status);
    if (handle != 0) SM_CloseSecModule(handle);
    if (c.status != SM_OK) {
      EXPECT_EQ(device.RequestCount(), 0u);
      EXPECT_EQ(device.ConnectionsAccepted(), 0u);
    }
  }
}

}  // namespace
}  // namespace sm::platform
