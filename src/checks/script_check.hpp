#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "checks/result_sink.hpp"
#include "checks/services.hpp"

namespace scamscope::checks {

// Suspicion threshold: a score of 50 or more is suspicious.
constexpr std::int64_t SuspicionThreshold = 50;

// Rates a chat text: "checkText", prompt, ask, parseRiskScore, then a "textResult" on `sink`
// ("sendTextScore"). A score that cannot be extracted is logged ("parseTextResp error") and no
// reply is sent; a failed write is logged ("sendTextScore Error"). Returns the failing step's
// error, or success when the reply was written.
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> checkText(std::shared_ptr<const Services> services,
                                                                         std::shared_ptr<ResultSink> sink,
                                                                         std::string text);

}  // namespace scamscope::checks
