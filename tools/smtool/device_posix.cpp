// The device of device.h on POSIX: a device service listening on the Unix
// socket trnusb-0 in the device directory (--device-dir, else
// $SECMODULE_DEVICE_DIR, else /run/secmodule), trusted by the library's own
// rules (devsvc/device_trust.h), so that smtool explains a refusal by the
// same rules.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "device.h"
#include "devsvc/device_directory.h"
#include "devsvc/device_trust.h"
#include "devsvc/named_event.h"
#include "devsvc/peer_identity.h"
#include "devsvc/wire_format.h"
#include "output.h"
#include "module_session.h"

namespace smtool {

namespace {

// The device directory the library will use, and where that choice came from.
std::filesystem::path DeviceDirectory(const Globals& g, std::string* source = nullptr) {
  if (!g.deviceDir.empty()) {
    if (source) *source = "--device-dir";
    return g.deviceDir;
  }
  bool fromEnvironment = false;
  std::filesystem::path dir = sm::devsvc::DeviceDirectory(&fromEnvironment);
  if (source) *source = fromEnvironment ? sm::devsvc::kDeviceDirectoryVariable : "default";
  return dir;
}

// What makes the library refuse the device directory `dir` (its stat in
// `dirStat`) and how to fix it; empty when the library trusts it.
std::string DirectoryTrustProblem(const std::filesystem::path& dir, const struct stat& dirStat) {
  return sm::devsvc::DescribeDirectoryFault(sm::devsvc::JudgeDirectoryMode(dirStat.st_mode), dir.string());
}

// What makes the library refuse the service on `fd`, a socket connected to
// trnusb-0 in a directory with stat `dirStat`, and how to fix it; empty when
// the library trusts it.
std::string PeerTrustProblem(int fd, const struct stat& dirStat) {
  sm::devsvc::PeerIdentity peer;
  if (const int err = sm::devsvc::ReadPeerIdentity(fd, peer); err != 0) {
    return fmt::format("the service on {} cannot be identified: {}", sm::devsvc::DeviceSocketName(),
                       std::strerror(err));
  }
  if (sm::devsvc::PeerMayServe(peer.uid, dirStat.st_uid)) return {};
  return sm::devsvc::DescribePeerFault(sm::devsvc::DeviceSocketName(), peer.uid, dirStat.st_uid);
}

// Connects to the socket at `socketPath`: the descriptor (to be closed) or
// -1 with errno set.
int ConnectTo(const std::filesystem::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string Mode(mode_t m) { return fmt::format("{:04o}", m & 07777); }

// What to do about a device directory where nothing serves a token: a soft
// token that still runs there (its control socket is present) has had its
// token removed; otherwise start one there, naming the variable only when
// nothing chose the directory yet.
std::string NothingListensHint(const Globals& g, const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fmt::format("{} is not a directory (the device directory holds the device socket)", dir.string());
  }
  if (::stat((dir / sm::devsvc::ControlSocketName()).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    return fmt::format("the token was removed from the soft token there: insert it (smtokend ctl --device-dir {} "
                       "insert)",
                       dir.string());
  }
  std::string source;
  DeviceDirectory(g, &source);
  if (source == "--device-dir") return "start the soft token there or check --device-dir";
  const std::string variable = sm::devsvc::kDeviceDirectoryVariable;
  if (source == variable) return "start the soft token there or check " + variable;
  return "start the soft token or set " + variable;
}

// Whether this process may use a directory with stat `dirStat` by its group:
// root, its owner, or a member of its group (primary or supplementary, as
// this process has them: a user added to the group has them only once
// logged in again).
bool InDirectorysGroup(const struct stat& dirStat) {
  if (geteuid() == 0 || geteuid() == dirStat.st_uid || getegid() == dirStat.st_gid) return true;
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0 && getgroups(count, groups.data()) != count) return false;
  for (gid_t g : groups) {
    if (g == dirStat.st_gid) return true;
  }
  return false;
}

// The name of group `gid`, else its number (which usermod takes too).
std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? std::string(g->gr_name) : std::to_string(gid);
}

// The name of this process's user, else a placeholder for it.
std::string UserName() {
  const passwd* p = getpwuid(geteuid());
  return p != nullptr ? std::string(p->pw_name) : std::string("USER");
}

// A device directory this process may not use (the library keeps its
// objects there) for want of its group: who may use the token and how to
// join them; else empty.
std::string GroupAdvice(const std::filesystem::path& dir, const struct stat& dirStat) {
  if (::access(dir.c_str(), W_OK | X_OK) == 0 || InDirectorysGroup(dirStat)) return {};
  const std::string group = GroupName(dirStat.st_gid), user = UserName();
  return fmt::format("permission denied: the token in {} is for the members of group {}, and this user is not one: "
                     "add it with `sudo usermod -aG {} {}` (on Debian `sudo adduser {} {}`), then log in again",
                     dir.string(), group, group, user, user, group);
}

}  // namespace

void AddDeviceOptions(CLI::App& app, Globals& g) {
  app.add_option("--device-dir", g.deviceDir,
                 fmt::format("device directory (default: ${}, else {})", sm::devsvc::kDeviceDirectoryVariable,
                             sm::devsvc::kDefaultDeviceDirectory))
      ->type_name("DIR");
}

// The library reads the environment.
void PointLibraryAtDevice(const Globals& g) {
  if (!g.deviceDir.empty()) setenv(sm::devsvc::kDeviceDirectoryVariable, g.deviceDir.c_str(), 1);
}

std::string DeviceName(const Globals& g) { return DeviceDirectory(g).string(); }

std::string DeviceServer(const Globals& g) { return "the device service in " + DeviceName(g); }

bool TokenWasPulled(const Globals& g) {
  return sm::devsvc::NamedEventIsSet(DeviceDirectory(g), sm::devsvc::kRemovalEventName);
}

void ReportDevice(Output& out, const Globals& g) {
  out.Field("device_dir", DeviceDirectory(g).string(), "device directory");
}

std::string NoTokenMessage(const Globals& g) {
  const std::filesystem::path dir = DeviceDirectory(g);
  const std::string socketName = sm::devsvc::DeviceSocketName();
  const std::filesystem::path socketPath = dir / socketName;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fmt::format("no token found in {} (the directory does not exist): {}", dir.string(),
                       NothingListensHint(g, dir));
  }
  if (!S_ISDIR(st.st_mode)) return "no token found: " + NothingListensHint(g, dir);
  if (std::string problem = DirectoryTrustProblem(dir, st); !problem.empty()) {
    return "the library refuses the token: " + problem;
  }
  const struct stat dirStat = st;
  if (std::string advice = GroupAdvice(dir, dirStat); !advice.empty()) return "cannot use the token: " + advice;
  if (::stat(socketPath.c_str(), &st) != 0) {
    if (errno == EACCES) {
      return fmt::format("cannot reach the token in {}: permission denied (check the directory's owner and mode)",
                         dir.string());
    }
    return fmt::format("no token found in {} (nothing listens on {}): {}", dir.string(), socketName,
                       NothingListensHint(g, dir));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fmt::format("no token found in {}: {} is not a socket", dir.string(), socketName);
  }
  const int fd = ConnectTo(socketPath);
  const int error = errno;
  const std::string peerProblem = fd >= 0 ? PeerTrustProblem(fd, dirStat) : std::string();
  if (fd >= 0) ::close(fd);
  if (!peerProblem.empty()) return "the library refuses the token: " + peerProblem;
  if (fd >= 0) {
    return fmt::format("the device service in {} answers but the module could not be opened (the removal "
                       "notice or a system object failed): check the directory is writable",
                       dir.string());
  }
  if (error == EACCES) {
    return fmt::format("cannot reach the token in {}: permission denied on {}", dir.string(), socketName);
  }
  return fmt::format("no token found in {} (nothing listens on {}: {}): {}", dir.string(), socketName,
                     std::strerror(error), NothingListensHint(g, dir));
}

Exit Diagnose(Globals& g, Output& out) {
  std::string source;
  const std::filesystem::path dir = DeviceDirectory(g, &source);
  PointLibraryAtDevice(g);
  bool ok = true;
  out.Field("device_dir.path", dir.string(), "device directory", fmt::format("{} (from {})", dir.string(), source));
  out.Field("device_dir.source", source, "chosen by");
  struct stat st {};
  struct stat dirStat {};
  const bool dirExists = ::stat(dir.c_str(), &dirStat) == 0;
  if (!dirExists) {
    out.Field("device_dir.exists", false, "directory", fmt::format("missing: {}", std::strerror(errno)));
    ok = false;
  } else {
    const bool writable = ::access(dir.c_str(), W_OK | X_OK) == 0;
    out.Field("device_dir.exists", true, "directory",
              fmt::format("mode {}, owner uid {}, {}", Mode(dirStat.st_mode), dirStat.st_uid,
                          writable ? "writable by you" : "NOT writable by you (the library keeps its events there)"));
    out.Field("device_dir.mode", Mode(dirStat.st_mode), "mode");
    out.Field("device_dir.writable", writable, "writable");
    if (!writable) ok = false;
    // The library refuses a directory in which someone else could replace
    // the device socket.
    const std::string problem = DirectoryTrustProblem(dir, dirStat);
    out.Field("device_dir.trusted", problem.empty(), "trusted",
              problem.empty() ? "yes (neither others nor, without the sticky bit, the group can write it)" : problem);
    if (!problem.empty()) ok = false;
  }
  const std::string socketName = sm::devsvc::DeviceSocketName();
  const std::filesystem::path socketPath = dir / socketName;
  std::string socketText;
  std::string peerProblem;
  bool reachable = false;
  if (::stat(socketPath.c_str(), &st) != 0) {
    socketText = fmt::format("missing (nothing listens on {}): {}", socketName, NothingListensHint(g, dir));
  } else if (!S_ISSOCK(st.st_mode)) {
    socketText = "present but not a socket";
  } else {
    const int fd = ConnectTo(socketPath);
    const int error = errno;
    reachable = fd >= 0;
    if (reachable && dirExists) peerProblem = PeerTrustProblem(fd, dirStat);
    if (fd >= 0) ::close(fd);
    socketText = reachable ? fmt::format("reachable (mode {})", Mode(st.st_mode))
                           : fmt::format("not reachable: {}", std::strerror(error));
  }
  out.Field("socket.reachable", reachable, "socket " + socketName, socketText);
  if (!reachable) ok = false;
  if (reachable) {
    out.Field("socket.trusted", peerProblem.empty(), "service",
              peerProblem.empty() ? "runs as the directory's owner or root" : peerProblem);
    if (!peerProblem.empty()) ok = false;
  }
  const bool control = ::stat((dir / sm::devsvc::ControlSocketName()).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  out.Field("socket.control", control, "control socket", control ? "present (a soft token)" : "absent");

  if (reachable && !ReportModule(out)) ok = false;
  out.Primary("ok", ok, "result", ok ? "the token is reachable" : "the token is NOT reachable (see above)");
  return ok ? Exit::kOk : Exit::kNoToken;
}

}  // namespace smtool
