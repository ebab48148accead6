// Channel ownership: which user each open channel belongs to and which
// connections have used it, what a user may do with the channel table, the
// budget for frames naming channels a user does not have, and closing a
// channel on the token when its last user ends.
#include <algorithm>

#include "daemon/connection.h"
#include "daemon/log.h"

namespace sm::softtoken {

// The channel table as one user's connection sees it: its user's channels,
// and room for a new one while the user holds fewer than its share.
class Server::UserAccess final : public ChannelAccess {
 public:
  UserAccess(const Server& server, uid_t uid) : channels_(server.channels_), uid_(uid) {}
  bool MayUse(std::uint16_t channel) const override {
    const auto it = channels_.find(channel);
    return it != channels_.end() && it->second.owner == uid_;
  }
  bool MayOpen() const override {
    const auto held = std::count_if(channels_.begin(), channels_.end(),
                                    [&](const auto& entry) { return entry.second.owner == uid_; });
    return static_cast<std::size_t>(held) < kMaxChannelsPerUser;
  }

 private:
  const std::map<std::uint16_t, OpenChannel>& channels_;
  const uid_t uid_;
};

Response Server::RunFrame(const Connection& c, std::span<const std::uint8_t> input, Bytes storage) {
  return token_->Execute(input, std::move(storage), UserAccess(*this, c.uid));
}

void Server::NoteChannelUse(const Connection& c, std::uint16_t channel) {
  if (channel == 0) return;
  if (token_->HasChannel(channel)) {
    // A new entry when the frame opened the channel; otherwise the channel
    // is the connection's user's (UserAccess let the frame run on it).
    channels_.try_emplace(channel, OpenChannel{c.uid, {}}).first->second.users.insert(&c);
  } else if (auto it = channels_.find(channel); it != channels_.end()) {
    NoteClosed(it->second.owner, channel);  // the frame closed it
    channels_.erase(it);
  }
}

void Server::NoteClosed(uid_t owner, std::uint16_t channel) {
  UserChannels& user = users_[owner];
  user.closed[user.nextClosed] = channel;
  user.nextClosed = (user.nextClosed + 1) % user.closed.size();
}

bool Server::AllowGuess(const Connection& c, std::uint16_t channel) {
  UserChannels& user = users_[c.uid];
  // A number the user had: another of its processes still using a channel
  // that has closed, not a guess.
  if (std::find(user.closed.begin(), user.closed.end(), channel) != user.closed.end()) return true;
  switch (user.guesses.Take(GuessBudget::Clock::now())) {
    case GuessBudget::Outcome::kTaken:
      return true;
    case GuessBudget::Outcome::kFirstSpent:
      Log(LogLevel::kWarning,
          "uid {}: more than {} frames for channels it does not have (then {} a second); closing connection {} and "
          "each later one of this user that goes on naming them",
          c.uid, GuessBudget::kBurst, GuessBudget::kPerSecond, c.fd);
      return false;
    case GuessBudget::Outcome::kSpent:
      break;
  }
  return false;
}

void Server::ReleaseChannelsOf(const Connection& c) {
  std::size_t closed = 0;
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (it->second.users.erase(&c) != 0 && it->second.users.empty()) {
        token_->ReleaseChannel(it->first);
        NoteClosed(it->second.owner, it->first);
        it = channels_.erase(it);
        ++closed;
      } else {
        ++it;
      }
    }
  }
  if (closed != 0) Log(LogLevel::kDebug, "connection {}: {} channel(s) closed with their last user", c.fd, closed);
}

void Server::ForgetChannels() {
  for (const auto& [number, channel] : channels_) NoteClosed(channel.owner, number);
  channels_.clear();
}

}  // namespace sm::softtoken
