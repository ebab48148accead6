// Descriptor reuse: right after a removal, while one thread was in the
// middle of a bulk transfer, this process opens many files. Nothing the
// library does afterwards (the interrupted call returning, further calls,
// closing the module) puts a byte into any of them: the module's device
// descriptor is not given back to the system while the module lives.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/chunk_size.h"
#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::hardening {
namespace {

using test::Frame;
using test::Reply;
using test::Request;

constexpr int kFiles = 64;

TEST(DescriptorReuse, FilesOpenedAfterARemovalReceiveNoDeviceTraffic) {
  test::TempDeviceDir dir;
  test::ScriptedDevice device(dir.path());
  std::atomic<bool> withhold{false};
  device.SetHandler([&](const Request& r) -> std::optional<Reply> {
    if (r.code != test::kCodeExchange) return std::nullopt;
    if (r.input.size() >= 2 && r.input[0] == 0 && r.input[1] == 0) return Reply::Ok(Frame(0, 2, {7, 0}));
    const std::size_t room = r.outLength >= 4 ? r.outLength - 4 : 0;
    Reply reply = Reply::Ok(Frame(0, static_cast<std::uint16_t>(room), std::vector<std::uint8_t>(room, 0x77)));
    if (withhold) reply.when = Reply::When::kWithhold;
    return reply;
  });

  std::uint32_t handle = 0;
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  const int removed = eventfd(0, EFD_CLOEXEC);
  ASSERT_EQ(SM_SetRemoveEvent(handle, static_cast<std::uint32_t>(removed)), SM_OK);

  // A transfer that is in flight when the token goes.
  withhold = true;
  const std::size_t before = device.RequestCount();
  std::vector<std::uint8_t> data(3 * kChunkSize, 0x55), out(3 * kChunkSize);
  std::uint16_t interrupted = 0;
  std::thread transfer([&] { interrupted = SM_COMMTEST(handle, data.data(), 3 * kChunkSize, out.data()); });
  ASSERT_TRUE(device.WaitForRequests(before + 2));  // both slots in flight
  device.Remove();
  std::uint64_t count = 0;
  ASSERT_EQ(read(removed, &count, sizeof count), static_cast<ssize_t>(sizeof count));  // waits for the event

  // The files: regular files and pipes, descriptors the system hands out
  // now that the module is detached.
  std::vector<int> files, pipeReaders;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = (dir.path() / ("file-" + std::to_string(i))).string();
    files.push_back(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    files.push_back(p[1]);
    pipeReaders.push_back(p[0]);
  }

  transfer.join();
  EXPECT_TRUE(interrupted == SM_E_EXCHANGE || interrupted == SM_E_RESPONSE_LENGTH || interrupted == SM_E_NOT_OPEN)
      << interrupted;
  std::uint32_t value = 0;
  EXPECT_EQ(SM_GetSecModuleStatus(handle, &value), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_COMMTEST(handle, data.data(), 2 * kChunkSize + 3, out.data()), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_Login(handle, "password"), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);

  for (int fd : files) {
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 0) << "descriptor " << fd;
    }
  }
  for (int fd : pipeReaders) {
    int pending = 0;
    ASSERT_EQ(ioctl(fd, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0) << "pipe read end " << fd;
    close(fd);
  }
  for (int fd : files) close(fd);
  close(removed);
}

}  // namespace
}  // namespace sm::hardening
