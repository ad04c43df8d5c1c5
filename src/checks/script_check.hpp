#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "checks/result_sink.hpp"
#include "checks/services.hpp"

namespace scamscope::checks {

// Suspicion threshold: a score of 50 or more is suspicious.
constexpr std::int64_t SuspicionThreshold = 50;

// Why a check ended without a reply of its own (a failed write returns the write's error).
enum class CheckErrc {
  noScore = 1,     // no risk score could be extracted from the model's answer
  noImagePayload,  // the image field holds no "base64," payload
};
[[nodiscard]] const boost::system::error_category& checkCategory() noexcept;
[[nodiscard]] inline boost::system::error_code make_error_code(CheckErrc e) noexcept {
  return {static_cast<int>(e), checkCategory()};
}

// What a failed ask tells a client that asked for details: no_score for an answer without a
// choice, model_unreachable for the rest.
[[nodiscard]] FailureCode askFailure(const boost::system::error_code& askError);

// Rates a chat text: "checkText", prompt, ask, parseRiskScore, then a "textResult" on `sink`
// ("sendTextScore"). A score that cannot be extracted is logged ("parseTextResp error") and no
// reply is sent (CheckErrc::noScore); a failed write is logged ("sendTextScore Error") and its
// error returned. Success when the reply was written.
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> checkText(std::shared_ptr<const Services> services,
                                                                          std::shared_ptr<ResultSink> sink,
                                                                          std::string text);

}  // namespace scamscope::checks

template <>
struct boost::system::is_error_code_enum<scamscope::checks::CheckErrc> : std::true_type {};
