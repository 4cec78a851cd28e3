#pragma once
// A fresh temporary HOME for one test; the previous value comes back afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-home-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // The credential folder under this HOME.
  std::filesystem::path support() const { return dir_ / ".local/share/app.tolvane.desktop"; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

// HOME unset for one scope.
class NoHome {
 public:
  NoHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::unsetenv("HOME");
  }
  ~NoHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};
