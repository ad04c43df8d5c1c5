#include "protocol/result_encoder.hpp"

namespace scamscope::protocol {

std::string encodeResult(const checks::CheckResult& result) {
  std::string out;
  out.reserve(64);
  out += "{\"result\":";
  if (result.kind == checks::ResultKind::url) {
    out += std::to_string(result.score);
    out += ",\"type\":\"urlResult\"}\n";
    return out;
  }
  out += result.isSuspicious ? "{\"isSuspicious\":true,\"score\":" : "{\"isSuspicious\":false,\"score\":";
  out += std::to_string(result.score);
  out += result.kind == checks::ResultKind::image ? "},\"type\":\"imageResult\"}\n" : "},\"type\":\"textResult\"}\n";
  return out;
}

}  // namespace scamscope::protocol
