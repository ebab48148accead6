// Channel ownership: which connections have used each open channel, and
// closing a channel on the token when its last user ends.
#include "daemon/connection.h"
#include "daemon/log.h"

namespace sm::softtoken {

void Server::NoteChannelUse(const Connection& c, std::uint16_t channel) {
  if (channel == 0) return;
  if (token_->HasChannel(channel)) {
    channelUsers_[channel].insert(&c);
  } else {
    channelUsers_.erase(channel);  // the frame closed it
  }
}

void Server::ReleaseChannelsOf(const Connection& c) {
  std::size_t closed = 0;
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    for (auto it = channelUsers_.begin(); it != channelUsers_.end();) {
      if (it->second.erase(&c) != 0 && it->second.empty()) {
        token_->ReleaseChannel(it->first);
        it = channelUsers_.erase(it);
        ++closed;
      } else {
        ++it;
      }
    }
  }
  if (closed != 0) Log(LogLevel::kDebug, "connection {}: {} channel(s) closed with their last user", c.fd, closed);
}

}  // namespace sm::softtoken
