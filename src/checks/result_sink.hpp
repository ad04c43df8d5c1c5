#pragma once
// Where a check sends its one result: the connection that sent the request.
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace scamscope::checks {

enum class ResultKind { text, image, url };

// "textResult" / "imageResult" carry {isSuspicious, score}; "urlResult" carries the bare score.
struct CheckResult {
  ResultKind kind = ResultKind::text;
  std::int64_t score = 0;
  bool isSuspicious = false;  // not sent for url results
};

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // Encodes and sends one result as one WebSocket text message, whole, after any result that
  // is already being written on the same connection; returns the write's error.
  virtual boost::asio::awaitable<boost::system::error_code> send(CheckResult result) = 0;
};

}  // namespace scamscope::checks
