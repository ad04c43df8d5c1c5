#pragma once
// Long-lived collaborators of the checks, shared read-only by every task.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace scamscope::checks {

struct Services {
  // The model client's ask: prompt in, first choice's content out (empty on any failure).
  std::function<boost::asio::awaitable<std::string>(std::string)> ask;
};

}  // namespace scamscope::checks
