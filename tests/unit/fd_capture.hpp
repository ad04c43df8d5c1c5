#pragma once
// Sends a file descriptor (standard output or standard error) to a file for a while, in
// process; what was written there meanwhile is read back when the capture ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/log.hpp"

namespace scamscope::test {

class FdCapture {
 public:
  FdCapture(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {
    settle();
    kept_ = ::dup(fd_);
    const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, fd_);
    ::close(out);
  }
  ~FdCapture() { finish(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Ends the capture (the log's pending lines written first) and returns what was written.
  std::string finish() {
    if (kept_ >= 0) {
      settle();
      ::dup2(kept_, fd_);
      ::close(kept_);
      kept_ = -1;
      std::ifstream in(file_, std::ios::binary);
      text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text_;
  }

 private:
  static void settle() {
    platform::log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  int fd_;
  std::filesystem::path file_;
  int kept_ = -1;
  std::string text_;
};

}  // namespace scamscope::test
