/*
 * Decides whether a state directory and its store file are fit to use, stopping at the first check
 * that fails with the path and reason in `error`. The directory is checked first, then the file is
 * either created exclusively or inspected in place.
 */
#include "token/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sm::softtoken {

bool PrepareStateFile(const std::filesystem::path& dir, const char* name, bool create, std::filesystem::path& file,
                      std::string& error) {
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) {
    error = "state directory " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "state directory " + dir.string() + ": not a directory";
    return false;
  }
  // Write and search permission matter even for an existing store, because SQLite creates its -wal
  // and -shm files beside the database.
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    error = "state directory " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  file = dir / name;
  if (create) {
    // Create the file ourselves so that it is 0600 whatever the umask;
    // SQLite gives its -wal and -shm files the database file's mode.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "state file " + file.string() + ": " +
              (errno == EEXIST ? std::string("already exists (the token is provisioned)") : std::strerror(errno));
      return false;
    }
    ::close(fd);
  } else {
    // lstat does not follow a link, so a link shows up as one and fails the regular-file test
    // below.
    if (lstat(file.c_str(), &st) != 0) {
      error = "state file " + file.string() + ": " +
              (errno == ENOENT ? std::string("missing (run smtokend init --state-dir ") + dir.string() + ")"
                               : std::string(std::strerror(errno)));
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "state file " + file.string() + ": not a regular file";
      return false;
    }
    // Mode 0640 leaves 040 under this mask and is refused; 0600 and 0400 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
      error = "state file " + file.string() + ": mode " + mode +
              " lets group or others in; it holds key material, make it 0600";
      return false;
    }
  }
  return true;
}

}  // namespace sm::softtoken
