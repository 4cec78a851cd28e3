// The code cache on disk and the folders builds run in. Cached code is loaded into the program,
// so the cache folder must be one only the user can write, and every file is checked against
// its digest before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skerrow/engine/hex.h"

namespace engine::compiled {

// $SKERROW_CODE_CACHE, else $XDG_CACHE_HOME/skerrow/code, else ~/.cache/skerrow/code. A relative
// $SKERROW_CODE_CACHE is kept as it is, which no build takes for a cache folder, and said once on
// standard error.
std::string default_cache_dir();
// $TMPDIR when it is an absolute path, else /tmp.
std::string temp_dir();

// Makes the cache folder when it is missing (private from its first moment) and says why it
// cannot hold code ("" when it can): not a folder, another user's, or writable by others, whose
// files could then be anyone's code. A folder only readable by others is made private.
std::string check_cache_folder(const std::string& dir);

// Reads a regular file of this user that nobody else can write, of at most `max_bytes`. Whatever
// else has the name (a link, a pipe, a folder, a device, a file too large to hold) is refused
// without following it, waiting on it or reading it.
bool read_private_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* out);
// Writes a file only the user can read or write, whole or not at all.
bool write_private_file(const std::string& dir, const std::string& name, const void* data, size_t size);

// Writes a build's input into its private folder (see BuildFolder), where nobody else can have
// put anything; false when it was not written whole (a full disk).
bool write_build_file(const std::string& path, const void* data, size_t size);

// The largest compiled object the cache or a build hands out: far above what a compiler held to
// its memory bound can produce, and far below what would exhaust the program's memory.
constexpr uint64_t kMostCodeBytes = 256ull << 20;

// The shared object cached under `key`, when its digest file vouches for every byte of it.
// Anything else found under its names is removed, so that the rebuilt code can take them.
enum class Cached { Missing, Refused, Found };
Cached read_cached(const std::string& dir, const std::string& key, std::vector<uint8_t>* so);
// Removes the object and its digest, and a folder that took the place of either.
void drop_cached(const std::string& dir, const std::string& key);
// False when the cache could not take it (a full disk).
bool store_cached(const std::string& dir, const std::string& key, const std::vector<uint8_t>& so);

// A small file the cache keeps beside its objects (a record of the tools, of a failed build),
// read as read_private_file reads, into `text`. Whatever else has its name is removed. False
// when there is no such file.
bool read_kept(const std::string& dir, const std::string& name, uint64_t max_bytes, std::string* text);
// Removes what has the name, a folder with its contents.
void drop_kept(const std::string& dir, const std::string& name);

// A build of `key` that failed for good under the bounds `bounds` (one line naming them): why,
// so that later processes leave the module on the interpreter without starting a compiler.
// Nothing when no build failed so, or when it failed under other bounds, which may let it pass.
std::optional<std::string> read_failed(const std::string& dir, const std::string& key, const std::string& bounds);
void store_failed(const std::string& dir, const std::string& key, const std::string& bounds, const std::string& why);
void drop_failed(const std::string& dir, const std::string& key);

// A private folder a build runs in, named `prefix` and six random characters, removed with its
// contents when the build ends. It holds a lock while it lives, so that a later run can tell it
// from the folder of a program that was killed mid-build.
class BuildFolder {
 public:
  static std::unique_ptr<BuildFolder> make(const std::string& parent, const std::string& prefix);
  ~BuildFolder();
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  BuildFolder(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::string path_;
  int lock_fd_;
};

// Removes the build folders under `parent` whose program is gone (once per folder and run).
void remove_abandoned_build_folders(const std::string& parent, const std::string& prefix);

}  // namespace engine::compiled
