#pragma once
// In-process tests: an HttpServer on a pool of the test's own, listening on a free port of
// 127.0.0.1, with the log sent to a file in a temporary folder of the test's own. A fixture
// derives from it and, in its SetUp, calls openLog(), sets its routes, then calls listen().
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/io_pool.hpp"
#include "service/log_capture.hpp"
#include "shell/http_server.hpp"

namespace scamscope::test {

class ServerFixture : public testing::Test {
 protected:
  // The folder is "<temp>/<folder>-<pid>"; `program` is the program name of the log records;
  // the pool runs `threads` threads.
  ServerFixture(std::string folder, std::string program, std::size_t threads)
      : pool_(threads), folder_(std::move(folder)), program_(std::move(program)) {}

  // Makes the folder and sends the log to its "log.jsonl".
  void openLog() {
    dir_ = std::filesystem::temp_directory_path() / (folder_ + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    log_ = std::make_unique<LogCapture>(dir_ / "log.jsonl", program_);
  }
  // Listens on a free port and starts the pool's threads.
  void listen() {
    ASSERT_FALSE(server_.listen("127.0.0.1:0"));
    pool_.start();
  }
  // Closes the server, stops the pool and waits for its threads.
  void stopServer() {
    server_.close();
    pool_.stop();
    pool_.join();
  }
  // The log back to standard output, and the folder removed.
  void closeLog() {
    log_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void TearDown() override {
    stopServer();
    closeLog();
  }

  std::filesystem::path dir_;
  std::unique_ptr<LogCapture> log_;
  platform::IoPool pool_;
  shell::HttpServer server_{pool_};

 private:
  std::string folder_, program_;
};

}  // namespace scamscope::test
