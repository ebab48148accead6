/*
 * Makes durable SQLite commits and plain synced file writes in one directory. The constructor
 * fills a small table, empties the log and opens a second file for the raw writes; after that
 * Commit rewrites a group of rows and Sync a single page. Both advance counter_, so a call to one
 * shifts what the other writes next.
 */
#include "durable_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace sm::bench {

std::filesystem::path gCommitDir;

namespace {

// What the token stores per 512-byte page of the memory: the page sealed
// (a 12-byte nonce, the bytes, a 16-byte tag).
constexpr std::size_t kSealedPage = 12 + 512 + 16;
constexpr int kRows = 40;
constexpr int kRowsPerCommit = 8;  // two 2032-byte chunks cover 8 pages

}  // namespace

DurableCommits::DurableCommits(const std::filesystem::path& dir) : row_(kSealedPage) {
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "commits.db").string();
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close. Clearing db_ then
    // makes ok() false and the destructor's close a no-op.
    error_ = file + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") || !Exec("PRAGMA secure_delete=ON") ||
      !Exec("CREATE TABLE IF NOT EXISTS part(page INTEGER PRIMARY KEY, sealed BLOB NOT NULL)")) {
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  Exec("BEGIN IMMEDIATE");
  for (int page = 0; page < kRows; ++page) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO part VALUES (?1, ?2)", -1, &s, nullptr);
    sqlite3_bind_int(s, 1, page);
    sqlite3_bind_blob(s, 2, row_.data(), static_cast<int>(row_.size()), SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  Exec("COMMIT");
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  fd_ = ::open((dir / "sync").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) error_ = "cannot create " + (dir / "sync").string();
}

DurableCommits::~DurableCommits() {
  if (fd_ >= 0) ::close(fd_);
  sqlite3_close(db_);
}

bool DurableCommits::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    error_ = std::string(sql) + ": " + (msg ? msg : "failed");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

bool DurableCommits::Commit() {
  if (db_ == nullptr || !Exec("BEGIN IMMEDIATE")) return false;
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_prepare_v2(db_, "UPDATE part SET sealed = ?2 WHERE page = ?1", -1, &s, nullptr) == SQLITE_OK;
  // Groups walk the table: counts 0, 1 and 4 start at rows 0, 8 and 32, and count 5 is back at row
  // 0.
  const int first = static_cast<int>((counter_++ * kRowsPerCommit) % kRows);
  for (int i = 0; ok && i < kRowsPerCommit; ++i) {
    std::memset(row_.data(), static_cast<int>(counter_ + i), row_.size());  // new content every time
    // The blob is bound by pointer, so row_ must stay unchanged until the step is done. The reset
    // is needed before the next round can bind again.
    ok = sqlite3_bind_int(s, 1, (first + i) % kRows) == SQLITE_OK &&
         sqlite3_bind_blob(s, 2, row_.data(), static_cast<int>(row_.size()), SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_step(s) == SQLITE_DONE && sqlite3_reset(s) == SQLITE_OK;
  }
  sqlite3_finalize(s);
  if (!ok || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return false;
  }
  // False here means the transaction is committed but the checkpoint failed.
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

bool DurableCommits::Sync() {
  if (fd_ < 0) return false;
  unsigned char page[4096];
  std::memset(page, static_cast<int>(++counter_), sizeof page);
  // Writing at offset 0 keeps the file at 4096 bytes, so after the first call there is no growth
  // to sync. A short write counts as failure.
  return ::pwrite(fd_, page, sizeof page, 0) == static_cast<ssize_t>(sizeof page) && ::fdatasync(fd_) == 0;
}

}  // namespace sm::bench
