#pragma once
// Whole-process test harness: starts build/scamscope (or another binary) with a chosen
// environment, launch directory and arguments, reads its standard output line by line,
// parses each log line as JSON, and waits (always bounded) for records, the listening port
// and the exit status. Also a small raw HTTP client for loopback.
//
// Typical use:
//   scamscope::test::ServiceProcess svc({.env = {{"LOG_LEVEL", "debug"}}});
//   std::uint16_t port = svc.waitStarted();             // 0: did not start (see svc.output())
//   auto resp = scamscope::test::httpExchange(port, scamscope::test::rawGet("/x"));
//   auto rec = svc.waitFor(scamscope::test::requestRecord("FAIL"));
//   svc.signal(SIGTERM);
//   EXPECT_EQ(svc.waitExit(), 0);
#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace scamscope::test {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One line of the service's standard output.
struct Record {
  std::string line;           // as written, without the line feed
  bool isJson = false;        // a log line: date, time, then a JSON object
  boost::json::object json;   // the record (empty when !isJson)
  boost::json::object extra;  // the record's `extra` text parsed (empty when absent or not JSON)

  // A member of the record as text: strings as they are, numbers and booleans in JSON form,
  // "" when absent.
  [[nodiscard]] std::string text(std::string_view key) const;
  // A member of `extra` as text, by the same rule.
  [[nodiscard]] std::string extraText(std::string_view key) const;
  [[nodiscard]] std::string logType() const { return text("logType"); }
};

using Predicate = std::function<bool(const Record&)>;
// logType "server" with `info` == message.
[[nodiscard]] Predicate serverRecord(std::string message);
// logType "serverError" (any error text).
[[nodiscard]] Predicate serverErrorRecord();
// logType "info" with `info` == message.
[[nodiscard]] Predicate infoRecord(std::string message);
// logType "error" with `error` == message.
[[nodiscard]] Predicate errorRecord(std::string message);
// logType "request" whose extra `type` is `type` (any type when empty) and, when given,
// whose `requestId` is `requestId`.
[[nodiscard]] Predicate requestRecord(std::string type, std::string requestId = {});
// Any console (non-JSON) line equal to `line`.
[[nodiscard]] Predicate consoleLine(std::string line);

// How ServiceProcess starts the binary.
struct ProcessOptions {
  // Variables set in the child's environment (they replace inherited ones of the same name,
  // compared ignoring case). Unless given here, SERVICE_LISTEN is "127.0.0.1:0" and HOME is
  // the harness's temporary folder.
  Pairs env;
  // Variables removed from the child's environment (ignoring case) after the above, e.g.
  // "SERVICE_LISTEN" so that a service.yml decides.
  std::vector<std::string> unset;
  // Inherit the test process's environment, minus the variables that steer the service
  // (SERVICE_LISTEN, LOG_*, MODEL_*, FETCH_ALLOW_PRIVATE, MAX_MESSAGE_BYTES, DISCOVER_APP,
  // DOCKER_IMAGE_*). false: start from an empty environment (plus PATH).
  bool inheritEnv = true;
  // The launch directory. Empty: "<temp>/launch", with "<temp>/web" beside it as the static
  // root the service will use (see staticRoot()).
  std::filesystem::path launchDir;
  std::vector<std::string> args;
  std::string binary;  // empty: SCAMSCOPE_BINARY
};

class ServiceProcess {
 public:
  using Options = ProcessOptions;

  explicit ServiceProcess(Options options = Options());
  // Kills the process (SIGKILL) if it still runs, reaps it and removes the temporary folder.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // False when fork/exec failed (see output()).
  [[nodiscard]] bool running() const;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The temporary folder of this run ("<temp>"), its launch directory and "<temp>/web".
  [[nodiscard]] const std::filesystem::path& tempDir() const { return temp_; }
  [[nodiscard]] std::filesystem::path launchDir() const { return launch_; }
  [[nodiscard]] std::filesystem::path staticRoot() const { return temp_ / "web"; }

  // Waits for the "started" record and returns the port of its `node` ("ip:port"); 0 when
  // the process ended or the time ran out first.
  [[nodiscard]] std::uint16_t waitStarted(std::chrono::milliseconds timeout = 15s);
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The first line at index >= `from` matching `pred`, waiting up to `timeout` for it;
  // nothing when the output ended or the time ran out.
  [[nodiscard]] std::optional<Record> waitFor(const Predicate& pred, std::chrono::milliseconds timeout = 10s,
                                              std::size_t from = 0);
  // The number of lines read so far (a starting point for waitFor).
  [[nodiscard]] std::size_t mark() const;
  [[nodiscard]] std::vector<Record> records() const;
  // Indexes of the lines matching `pred`, among those read so far.
  [[nodiscard]] std::vector<std::size_t> find(const Predicate& pred) const;

  void signal(int signalNumber) const;
  // The exit status (WEXITSTATUS), or 128 + the signal number when a signal ended it;
  // nothing when it has not ended within `timeout`.
  [[nodiscard]] std::optional<int> waitExit(std::chrono::milliseconds timeout = 15s);

  // Everything read so far from standard output and standard error, for failure messages.
  [[nodiscard]] std::string output() const;

 private:
  void readStdout(int fd);
  void readStderr(int fd);

  std::filesystem::path temp_;
  std::filesystem::path launch_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<int> exitStatus_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> lines_;
  std::string stderr_;
  bool stdoutClosed_ = false;
  std::string startError_;
  std::thread outThread_;
  std::thread errThread_;
};

// A response as read off the wire.
struct RawResponse {
  int status = 0;
  std::string reason;
  Pairs headers;  // in order, names as sent
  std::string body;
  // The first value of `name` (ignoring case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A blocking loopback TCP client with a time limit on every operation.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = 5s, std::string_view host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response: head, then a Content-Length or chunked body, or up to the close
  // when it has neither (none for 1xx, 204, 304 and when `headRequest`). Nothing on timeout
  // or when the connection closed before a whole head arrived.
  [[nodiscard]] std::optional<RawResponse> readResponse(bool headRequest = false);
  // Whether the peer closes the connection within the time limit; bytes that arrive before
  // the close are kept in pending().
  [[nodiscard]] bool waitClosed();
  // Bytes read past the last response (e.g. the first WebSocket frames).
  [[nodiscard]] std::string& pending() { return buffer_; }

 private:
  bool fill();  // reads more bytes into buffer_; false on timeout, error or close
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool closed_ = false;
};

// "GET <target> HTTP/1.1", "Host: 127.0.0.1", the given headers, an empty line.
[[nodiscard]] std::string rawGet(std::string_view target, const Pairs& headers = {}, std::string_view method = "GET");
// Connects, sends `request` and reads one response.
[[nodiscard]] std::optional<RawResponse> httpExchange(std::uint16_t port, std::string_view request,
                                                      std::chrono::milliseconds timeout = 5s);
// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t freeLoopbackPort();

}  // namespace scamscope::test
