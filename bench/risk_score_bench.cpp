// Risk score extraction and prompt filling on answers and contents of typical sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "assess/prompts.hpp"
#include "assess/risk_score.hpp"

namespace {

using namespace scamscope::assess;

// A bare object, as most answers are.
const std::string BareAnswer = R"({"risk_score": 85, "risk_reason": "冒充客服，诱导转账"})";

// Reasoning prose, then a fenced object with a longer reason: a model that thinks aloud.
std::string longAnswer() {
  std::string a;
  for (int i = 0; i < 20; ++i)
    a += "这段对话中，对方以高额回报为诱饵，要求受害者先行垫付资金，属于典型的刷单诈骗手法。";
  a += "\n```json\n{\n    \"risk_score\": 92,\n    \"risk_reason\": \"";
  for (int i = 0; i < 10; ++i) a += "要求先垫付资金；承诺保证赚钱；要求不透露给别人。";
  a += "\",\n    \"details\": {\"type\": \"刷单\", \"signals\": [\"限时优惠\", \"保证赚钱\", 3, true, null]}\n}\n```\n";
  return a;
}

void BM_parseRiskScore_bare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseRiskScore(BareAnswer));
  state.SetBytesProcessed(state.iterations() * BareAnswer.size());
}
BENCHMARK(BM_parseRiskScore_bare);

void BM_parseRiskScore_long(benchmark::State& state) {
  const std::string answer = longAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(parseRiskScore(answer));
  state.SetBytesProcessed(state.iterations() * answer.size());
  state.SetLabel(std::to_string(answer.size()) + " bytes");
}
BENCHMARK(BM_parseRiskScore_long);

void BM_parseRiskScore_error(benchmark::State& state) {
  // The prompt's own example repeated: a syntax error near the start.
  const std::string answer = "{\n    \"risk_score\": 0-100\xEF\xBC\x8C\n    \"risk_reason\": \"主要风险点\"\n}";
  for (auto _ : state) benchmark::DoNotOptimize(parseRiskScore(answer));
}
BENCHMARK(BM_parseRiskScore_error);

void BM_buildTextDetectionPrompt(benchmark::State& state) {
  std::string content;
  while (content.size() < static_cast<std::size_t>(state.range(0))) content += "加我微信，限时优惠，保证赚钱。";
  for (auto _ : state) benchmark::DoNotOptimize(buildTextDetectionPrompt(content));
  state.SetBytesProcessed(state.iterations() * (content.size() + ChatTextTemplate.size()));
}
BENCHMARK(BM_buildTextDetectionPrompt)->Arg(0)->Arg(200)->Arg(8000);

void BM_buildDetectionPrompt(benchmark::State& state) {
  const std::string page(8000, 'x');  // page text is cut at 8000 bytes
  for (auto _ : state) benchmark::DoNotOptimize(buildDetectionPrompt(page));
}
BENCHMARK(BM_buildDetectionPrompt);

}  // namespace
