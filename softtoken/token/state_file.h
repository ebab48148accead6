// The state directory and the store's file in it, checked before SQLite
// opens the file: the directory must be one this user may use, and the file
// (holding key material) this user's alone.
#pragma once

#include <filesystem>
#include <string>

namespace sm::softtoken {

// Sets `file` to `dir`/`name`. With `create`, makes that file empty and 0600
// whatever the umask (it must not exist); otherwise checks that it is a
// regular file, no link, that neither group nor others may open. On failure
// returns false and a message naming the path and the reason.
bool PrepareStateFile(const std::filesystem::path& dir, const char* name, bool create, std::filesystem::path& file,
                      std::string& error);

}  // namespace sm::softtoken
