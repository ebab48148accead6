// The control interface: one text line per connection to the control
// socket (trnusb-0.control beside trnusb-0), one line back that starts
// with "ok" or "error".
//
//   remove                       pull the token (returns when every connection is closed)
//   insert                       insert it again
//   fail N                       answer the next N requests with EIO
//   withhold                     never answer the next request
//   reverse                      answer the next pair of requests on a connection in reverse order
//   link usb-full|usb-high|off   link model presets
//   link latency US [BPS]        per-request latency in microseconds, optional bytes per second
//   status                       one line of key=value pairs
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sm::softtoken {

class Server;

std::string RunControlCommand(Server& server, const std::string& line);

// Sends `words` joined by spaces to the control socket and prints the reply.
// Returns 0 when the reply starts with "ok".
int RunControlClient(const std::filesystem::path& controlSocket, const std::vector<std::string>& words);

}  // namespace sm::softtoken
