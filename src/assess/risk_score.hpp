#pragma once
#include <cstdint>
#include <string_view>

#include <boost/system/result.hpp>

namespace scamscope::assess {

// Score 0..100 from the "risk_score" member (name matched ignoring case, last one wins) of the
// JSON text spanning the first "{" to the last "}" of a model answer. Errors:
// "invalid response format", "failed to parse JSON: <reader's description>",
// "invalid risk score range". 0 is a valid score; a missing or null member gives 0.
[[nodiscard]] boost::system::result<std::int64_t, std::string> parseRiskScore(std::string_view response);

}  // namespace scamscope::assess
