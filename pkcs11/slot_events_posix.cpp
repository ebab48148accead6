// The slot's events on POSIX: eventfds for the removal, the stop and a
// Raise, and an inotify watch of the device directory for the socket's
// reappearance.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "devsvc/device_directory.h"
#include "p11.h"
#include "slot_events.h"

namespace p11 {

namespace {

void Drain(int eventFd) {
  std::uint64_t value = 0;
  while (::read(eventFd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
  }
}

// Reads every queued inotify event; true when one names the device socket.
bool SocketAppeared(int inotifyFd) {
  const std::string socketName = sm::devsvc::DeviceSocketName();
  alignas(inotify_event) char buffer[4096];
  bool appeared = false;
  ssize_t got;
  while ((got = ::read(inotifyFd, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len != 0 && socketName == event->name) appeared = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return appeared;
}

}  // namespace

struct SlotEvents::Handles {
  int remove = -1;
  int stop = -1;
  int raise = -1;
  int inotify = -1;
};

SlotEvents::SlotEvents() : handles_(std::make_unique<Handles>()) {
  Handles& h = *handles_;
  h.remove = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  h.stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  h.raise = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  h.inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (h.remove < 0 || h.stop < 0 || h.raise < 0 || h.inotify < 0) {
    for (int fd : {h.remove, h.stop, h.raise, h.inotify}) {
      if (fd >= 0) ::close(fd);
    }
    Fail(CKR_HOST_MEMORY);
  }
  // Without a device directory there is no insertion to see; the token can
  // still be found by the calls that ask for it.
  (void)::inotify_add_watch(h.inotify, sm::devsvc::DeviceDirectory().c_str(), IN_CREATE | IN_MOVED_TO);
}

SlotEvents::~SlotEvents() {
  ::close(handles_->remove);
  ::close(handles_->stop);
  ::close(handles_->raise);
  ::close(handles_->inotify);
}

std::uint32_t SlotEvents::removeEvent() const { return static_cast<std::uint32_t>(handles_->remove); }

void SlotEvents::ClearRemoval() { Drain(handles_->remove); }

bool SlotEvents::RemovalSignalled() const {
  pollfd p{handles_->remove, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

namespace {

// One look at the descriptors, for `timeout` ms (-1: until one is ready);
// `raise` -1 leaves a Raise out (poll() skips a negative descriptor).
// kNothing when the time ran out or only unrelated inotify events came.
SlotEvents::Wake Look(int stop, int remove, int inotify, int raise, int timeout) {
  pollfd fds[4] = {{stop, POLLIN, 0}, {remove, POLLIN, 0}, {inotify, POLLIN, 0}, {raise, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(fds, 4, timeout);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return SlotEvents::Wake::kStop;
  if ((fds[0].revents & POLLIN) != 0) return SlotEvents::Wake::kStop;
  if ((fds[1].revents & POLLIN) != 0) {
    Drain(remove);
    return SlotEvents::Wake::kRemoved;
  }
  if ((fds[2].revents & POLLIN) != 0 && SocketAppeared(inotify)) return SlotEvents::Wake::kDeviceAppeared;
  if ((fds[3].revents & POLLIN) != 0) {
    Drain(raise);
    return SlotEvents::Wake::kRaised;
  }
  return SlotEvents::Wake::kNothing;
}

}  // namespace

SlotEvents::Wake SlotEvents::Wait() {
  for (;;) {
    // Blocks until one of the events; no timeout. A removal or an
    // appearance another thread took first (Take) leaves nothing: that
    // thread raises what it found, so wait again.
    const Wake wake = Look(handles_->stop, handles_->remove, handles_->inotify, handles_->raise, -1);
    if (wake != Wake::kNothing) return wake;
  }
}

SlotEvents::Wake SlotEvents::Take() { return Look(handles_->stop, handles_->remove, handles_->inotify, -1, 0); }

struct WatcherThread::Handle {
  std::thread thread;
};

WatcherThread::WatcherThread() = default;

WatcherThread::~WatcherThread() { Join(); }

void WatcherThread::Start(std::function<void()> body) {
  auto handle = std::make_unique<Handle>();
  try {
    handle->thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    Fail(CKR_HOST_MEMORY);
  }
  handle_ = std::move(handle);
}

void WatcherThread::Join() {
  if (handle_ && handle_->thread.joinable()) handle_->thread.join();
}

namespace {

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

}  // namespace

void SlotEvents::Stop() { Signal(handles_->stop); }

void SlotEvents::Raise() { Signal(handles_->raise); }

}  // namespace p11
