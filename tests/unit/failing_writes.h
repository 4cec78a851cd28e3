#pragma once
// Makes the program's writes into one folder fail for a scope, the two ways that still work when
// the tests run as root (where taking away permissions changes nothing):
// - folder_is_a_file: a regular file stands where the folder was (the folder is put back after);
//   nothing in it can be read or written.
// - zero_file_size: the process may not write a single byte to any file (RLIMIT_FSIZE of 0, with
//   SIGXFSZ ignored so a write fails with EFBIG instead of ending the process); reads still work.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

enum class Failing { folder_is_a_file, zero_file_size };

inline const char* failing_name(Failing how) {
  return how == Failing::folder_is_a_file ? "the folder is a file" : "a zero file-size limit";
}

class FailingWrites {
 public:
  FailingWrites(Failing how, std::filesystem::path folder) : how_(how), folder_(std::move(folder)) {
    if (how_ == Failing::folder_is_a_file) {
      aside_ = folder_.string() + ".real";
      std::filesystem::create_directories(folder_);
      std::filesystem::rename(folder_, aside_);
      std::ofstream(folder_) << "not a folder";
    } else {
      ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
      saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
      rlimit none{0, saved_limit_.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &none);
    }
  }
  ~FailingWrites() {
    if (how_ == Failing::folder_is_a_file) {
      std::filesystem::remove(folder_);
      std::filesystem::rename(aside_, folder_);
    } else {
      ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
      ::signal(SIGXFSZ, saved_handler_);
    }
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  Failing how_;
  std::filesystem::path folder_;
  std::filesystem::path aside_;
  rlimit saved_limit_{};
  sighandler_t saved_handler_ = SIG_DFL;
};
