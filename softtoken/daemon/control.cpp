/*
 * Holds both ends of the control exchange. On the daemon's side a line is split into words,
 * matched by command and word count, and turned into a call on the Server that yields one reply
 * string. On the client's side the words are joined and sent over a Unix stream socket, and the
 * reply, read until the peer ends the stream, decides the exit code. The two ends share only the
 * text format: a newline ends the command, and a leading ok means success.
 */
#include "daemon/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <sstream>

#include "daemon/log.h"
#include "daemon/server.h"

namespace sm::softtoken {
namespace {

// The whole string must be a number in T's range: for 12x the conversion stops at x, p is short of
// end and the result is false, though out already holds 12. An empty string fails too.
template <typename T>
bool ParseNumber(const std::string& s, T& out) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

std::string RunControlCommand(Server& server, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "error empty command";
  Log(LogLevel::kInfo, "control: {}", Printable(line));
  const std::string& cmd = w[0];
  if (cmd == "remove" && w.size() == 1) {
    server.Remove();
    return "ok removed";
  }
  if (cmd == "insert" && w.size() == 1) {
    std::string error;
    return server.Insert(error) ? "ok inserted" : "error " + error;
  }
  // A wrong number of words matches no branch, so a bare fail ends at the unknown command reply.
  if (cmd == "fail" && w.size() == 2) {
    unsigned n = 0;
    if (!ParseNumber(w[1], n)) return "error fail takes a count";
    server.FailNext(n);
    return "ok";
  }
  if (cmd == "withhold" && w.size() == 1) {
    server.WithholdNext();
    return "ok";
  }
  if (cmd == "reverse" && w.size() == 1) {
    server.ReverseNextPair();
    return "ok";
  }
  if (cmd == "link" && w.size() >= 2) {
    if (w[1] == "usb-full" && w.size() == 2) {
      server.SetLink(kLinkUsbFull);
    } else if (w[1] == "usb-high" && w.size() == 2) {
      server.SetLink(kLinkUsbHigh);
    } else if (w[1] == "off" && w.size() == 2) {
      server.SetLink({});
    } else if (w[1] == "latency" && (w.size() == 3 || w.size() == 4)) {
      // Both numbers are parsed into a local model first, so a bad one leaves the link in force
      // unchanged.
      LinkModel m;
      if (!ParseNumber(w[2], m.latencyUs) || (w.size() == 4 && !ParseNumber(w[3], m.bytesPerSecond))) {
        return "error link latency takes microseconds and optionally bytes per second";
      }
      server.SetLink(m);
    } else {
      return "error link takes usb-full, usb-high, off or latency US [BPS]";
    }
    return "ok";
  }
  if (cmd == "status" && w.size() == 1) return "ok " + server.StatusText();
  return "error unknown command '" + line + "'";
}

int RunControlClient(const std::filesystem::path& controlSocket, const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = controlSocket.string();
  // The >= keeps a byte for the terminating NUL, which the copy below includes.
  if (p.size() >= sizeof addr.sun_path) {
    std::cerr << "smtokend ctl: control socket path " << p << " is too long\n";
    return 2;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "smtokend ctl: cannot reach " << p << ": " << std::strerror(errno)
              << " (is smtokend running with this --device-dir?)\n";
    if (fd >= 0) close(fd);
    return 2;
  }
  line.push_back('\n');
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  std::cout << reply;
  // Only the start of the reply counts. An empty reply gives 1, while 2 means the daemon was not
  // reached.
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace sm::softtoken
