#include "protocol/result_encoder.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using scamscope::checks::CheckResult;
using scamscope::checks::ResultKind;
using scamscope::protocol::encodeResult;

struct EncodeCase {
  std::string_view name;
  CheckResult result;
  std::string_view bytes;
  friend void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }
};

class result_encoder : public testing::TestWithParam<EncodeCase> {};

TEST_P(result_encoder, writes_the_exact_bytes) { EXPECT_EQ(encodeResult(GetParam().result), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    results, result_encoder,
    testing::Values(
        EncodeCase{"text_75_suspicious", {ResultKind::text, 75, true},
                   "{\"result\":{\"isSuspicious\":true,\"score\":75},\"type\":\"textResult\"}\n"},
        EncodeCase{"text_0", {ResultKind::text, 0, false},
                   "{\"result\":{\"isSuspicious\":false,\"score\":0},\"type\":\"textResult\"}\n"},
        EncodeCase{"image_100", {ResultKind::image, 100, true},
                   "{\"result\":{\"isSuspicious\":true,\"score\":100},\"type\":\"imageResult\"}\n"},
        EncodeCase{"url_score", {ResultKind::url, 49, false}, "{\"result\":49,\"type\":\"urlResult\"}\n"},
        EncodeCase{"url_assessment_failed", {ResultKind::url, -1, false}, "{\"result\":-1,\"type\":\"urlResult\"}\n"},
        EncodeCase{"url_fetch_failed_ignores_flag", {ResultKind::url, -2, true}, "{\"result\":-2,\"type\":\"urlResult\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
