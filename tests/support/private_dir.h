// A short private directory for what a test, a peer or a benchmark makes:
// sockets, device directories, named objects, state and secrets.
//
// It lives under $TMPDIR (else /tmp), never under the build tree: the build
// tree is as deep as the folder it was cloned into, and the name of a Unix
// socket (sockaddr_un::sun_path) holds at most 107 bytes.
//
// Header-only, so that the peers of wintest/ (projects of their own) and the
// benchmarks use it without the test support library.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace sm::test {

// Where private directories go: $TMPDIR when it is set and not empty, else
// /tmp.
inline std::filesystem::path PrivateDirRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

// Creates PrivateDirRoot()/PREFIX-XXXXXX with mode 0700 and returns its path.
// mkdtemp picks the unique name and creates the directory in one step, so
// no other process can slip in between; the mode is set again after, as the
// umask may have taken bits from it. On failure returns an empty path and
// sets `error`.
inline std::filesystem::path MakePrivateDir(std::string_view prefix, std::error_code& error) {
  std::string name = (PrivateDirRoot() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(name.data()) == nullptr) {
    error.assign(errno, std::generic_category());
    return {};
  }
  std::filesystem::permissions(name, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
    return {};
  }
  return name;
}

// The same; throws std::system_error when the directory cannot be made.
inline std::filesystem::path MakePrivateDir(std::string_view prefix) {
  std::error_code error;
  std::filesystem::path path = MakePrivateDir(prefix, error);
  if (error) throw std::system_error(error, "mkdtemp " + (PrivateDirRoot() / prefix).string() + "-XXXXXX");
  return path;
}

// A private directory (MakePrivateDir) owned by this object: the destructor
// removes it with everything in it. Neither copyable nor movable.
class PrivateDir {
 public:
  explicit PrivateDir(std::string_view prefix) : path_(MakePrivateDir(prefix)) {}
  ~PrivateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sm::test
