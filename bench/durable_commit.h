// The limit the non-volatile writes' promise sets: every acknowledged byte
// is in the store after a durable commit, so a write stream can go no
// faster than one commit per request in flight. DurableCommits makes
// commits of the soft token's kind on the disk its store is on and times
// nothing itself; the benchmarks time them.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace sm::bench {

// The directory beside the soft token's state directory (the same disk)
// that main() gives the commit benchmarks.
extern std::filesystem::path gCommitDir;

// A database of its own in `dir`, set up as the soft token's store is (WAL,
// synchronous=FULL, secure_delete) with a table of sealed-page-sized rows.
class DurableCommits {
 public:
  explicit DurableCommits(const std::filesystem::path& dir);
  ~DurableCommits();
  DurableCommits(const DurableCommits&) = delete;
  DurableCommits& operator=(const DurableCommits&) = delete;
  bool ok() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }

  // One commit as the token makes for a group of two 2032-byte
  // non-volatile writes: one write transaction replacing the 8 rows their
  // bytes cover, then the checkpoint that truncates the log.
  bool Commit();
  // The disk's own floor: 4 KiB written to a file and fdatasync.
  bool Sync();

 private:
  bool Exec(const char* sql);
  sqlite3* db_ = nullptr;
  int fd_ = -1;
  std::string error_;
  std::vector<unsigned char> row_;
  unsigned counter_ = 0;
};

}  // namespace sm::bench
