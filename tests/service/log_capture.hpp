#pragma once
// In-process tests: the service log sent to a file of the test's own, read back by content.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace scamscope::test {

class LogCapture {
 public:
  // Sends the log to `file` (replacing what was there) under the program name `name`.
  LogCapture(std::filesystem::path file, std::string name) : file_(std::move(file)), name_(std::move(name)) {
    std::filesystem::remove(file_);
    platform::log::Settings s;
    s.file = file_.string();
    platform::log::init(s, {}, name_, {});
  }
  // Back to standard output.
  ~LogCapture() { platform::log::init({}, {}, name_, {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines holding every one of `needles`, waiting (at most `tries` x 10 ms) until there are
  // `count` of them.
  [[nodiscard]] std::vector<std::string> lines(const std::vector<std::string>& needles, std::size_t count = 1,
                                               int tries = 300) const {
    std::vector<std::string> found;
    for (int i = 0; i < tries && found.size() < count; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a file gives no event to wait for
      platform::log::flush();
      found.clear();
      std::ifstream in(file_);
      for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
        if (all) found.push_back(line);
      }
    }
    return found;
  }

 private:
  std::filesystem::path file_;
  std::string name_;
};

}  // namespace scamscope::test
