#pragma once
// Long-lived collaborators of the checks, shared read-only by every task.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

namespace scamscope::checks {

struct Services {
  // The model client's ask: prompt in, first choice's content out; an AssessErrc
  // (assess/error.hpp) when the answer holds no choice.
  std::function<boost::asio::awaitable<boost::system::result<std::string>>(std::string)> ask;
};

}  // namespace scamscope::checks
