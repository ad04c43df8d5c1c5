#pragma once
// The wire form of the three result messages.
#include <string>

#include "checks/result_sink.hpp"

namespace scamscope::protocol {

// Compact JSON, members in byte order of their names, then a line feed:
//   {"result":{"isSuspicious":true,"score":75},"type":"textResult"}\n  (imageResult alike)
//   {"result":-2,"type":"urlResult"}\n
[[nodiscard]] std::string encodeResult(const checks::CheckResult& result);

}  // namespace scamscope::protocol
