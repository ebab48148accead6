// A client's named event set and read from the device side, against the
// library's own holder of the event and against files that only look like
// one.
#include "devsvc/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/object_files.h"

namespace sm::devsvc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a test a private directory, helpers to write and read files in it, and locks that stand in
// for a module holding an event. Those locks last until TearDown, which closes their descriptors
// before removing the directory.
class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so afterwards the string
    // itself is the directory's path.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sm-ev-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (int fd : holders_) close(fd);
    std::filesystem::remove_all(dir_);
  }

  static void Write(const std::filesystem::path& p, const Bytes& content) {
    // The stream is a temporary that closes at the end of the statement, so the content is in the
    // file before Hold or SetNamedEvent opens it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  static Bytes Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Holds the file as a module holds an event: a shared lock on byte 0.
  void Hold(const std::filesystem::path& p) {
    const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    // Zeroed because open file description locks require l_pid to be 0; it also leaves l_start at
    // 0, the first byte.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // The lock belongs to this open file description and not to the process. A classic process
    // lock would not conflict with a check made from this same process, and would be dropped as
    // soon as Read closed its own descriptor on the file.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0) << p;
    // Kept open on purpose, since closing the descriptor would release the lock.
    holders_.push_back(fd);
  }

  std::filesystem::path dir_;
  std::vector<int> holders_;
};

TEST_F(NamedEventTest, SetWithoutHoldingSetsTheLibrarysEvent) {
  platform::linux_backend::NamedEvent event;
  ASSERT_EQ(event.Open(dir_, "Global\\removal"), 0);
  // A freshly opened event reads as not set, so the later true can only come from SetNamedEvent.
  EXPECT_FALSE(NamedEventIsSet(dir_, "Global\\removal"));
  std::string reason;
  EXPECT_EQ(SetNamedEvent(dir_, "Global\\removal", reason), EventOutcome::kSet) << reason;
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(NamedEventIsSet(dir_, "Global\\removal"));
  EXPECT_EQ(SetNamedEvent(dir_, "Global\\removal", reason), EventOutcome::kSet) << "a set event stays set";
  EXPECT_TRUE(event.IsSet());
  // The reset is made through the holder's object and seen through the file, so both sides work on
  // the same state.
  event.Reset();
  EXPECT_FALSE(NamedEventIsSet(dir_, "Global\\removal"));
}

TEST_F(NamedEventTest, AnEventNobodyMadeIsNeitherCreatedNorSet) {
  std::string reason;
  EXPECT_EQ(SetNamedEvent(dir_, "Global\\absent", reason), EventOutcome::kAbsent);
  // The backslash in the object name becomes an underscore in the file name, so this is the file
  // that would have appeared.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Global_absent"));
  EXPECT_FALSE(NamedEventIsSet(dir_, "Global\\absent"));
}

// Only a held, page-sized regular file with one name and a state word in it
// is written; anything else is left byte for byte as it was, and says why.
TEST_F(NamedEventTest, OnlyAHeldEventFileIsWritten) {
  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const Bytes page(kNamedEventFileSize, 0);
  Bytes notAState = page;
  // Size and lock will be right for this page, which leaves the first word as the only ground for
  // refusal.
  notAState[0] = 0x53;
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    EventOutcome outcome;
    const char* reason;
  } kCases[] = {
      {"unheld-page", [&](const std::filesystem::path& p) { Write(p, page); }, EventOutcome::kNotHeld, ""},
      {"held-store", [&](const std::filesystem::path& p) { Write(p, Bytes(8192, 0x11)); Hold(p); },
       EventOutcome::kNotAnEvent, "a file of 8192 bytes, not an event's 4096"},
      {"held-short", [&](const std::filesystem::path& p) { Write(p, Bytes(64, 0)); Hold(p); },
       EventOutcome::kNotAnEvent, "a file of 64 bytes, not an event's 4096"},
      {"held-not-a-state", [&](const std::filesystem::path& p) { Write(p, notAState); Hold(p); },
       EventOutcome::kNotAnEvent, "its first word is not an event state"},
      {"link-to-a-held-page",
       [&](const std::filesystem::path& p) {
         // The target is a held page of the right size, so the symbolic link is the only thing
         // wrong with this case.
         Write(elsewhere / "target", page);
         Hold(elsewhere / "target");
         std::filesystem::create_symlink(elsewhere / "target", p);
       },
       EventOutcome::kNotAnEvent, "a symbolic link"},
      {"second-name-of-a-held-page",
       [&](const std::filesystem::path& p) {
         // Both names lead to one inode, so the lock taken through the first name also covers the
         // second. The file passes as held and is refused for its link count alone.
         Write(dir_ / "first-name", page);
         Hold(dir_ / "first-name");
         std::filesystem::create_hard_link(dir_ / "first-name", p);
       },
       EventOutcome::kNotAnEvent, "a file with more than one name"},
      {"a-fifo", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       EventOutcome::kNotAnEvent, "not a regular file"},
      {"a-directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       EventOutcome::kNotAnEvent, "cannot open: Is a directory"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::filesystem::path p = dir_ / k.name;
    k.make(p);
    // This follows symbolic links, so the link case also compares its target's bytes. The FIFO and
    // the directory are left out: opening a FIFO for reading would block with no writer.
    const bool regular = std::filesystem::is_regular_file(p);
    const Bytes before = regular ? Read(p) : Bytes();
    std::string reason;
    EXPECT_EQ(SetNamedEvent(dir_, k.name, reason), k.outcome);
    // An unheld file is told by its outcome alone and leaves the reason empty; the kNotAnEvent
    // cases explain themselves.
    EXPECT_EQ(reason, k.reason);
    if (regular) {
      EXPECT_EQ(Read(p), before);
    }
  }
}

}  // namespace
}  // namespace sm::devsvc
