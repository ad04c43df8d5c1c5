// Assessments per second of the offline assessor on one core, for texts of about 1 KB:
// the rule engine alone, and the whole chat-completions handler (JSON in, JSON out).
//   build-bench/bench_assessor --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "handler.hpp"
#include "rules.hpp"

namespace {

using namespace scamscope::assessor;

// `seed` repeated to `bytes`, cut at a UTF-8 boundary.
std::string sized(std::string_view seed, std::size_t bytes) {
  // A non-empty seed is needed when `bytes` is above zero, or the loop never ends. Whole copies
  // are appended, so the result usually overshoots and is trimmed below.
  std::string out;
  while (out.size() < bytes) out.append(seed);
  // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx): if byte 1024
  // is the third of a three-byte character, cut goes to 1022 and the whole character goes. When
  // the size already equals `bytes`, out[cut] is the string's terminating null, which stops the
  // loop.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

const std::string EnglishScam = sized(
    "Dear customer, this is the security team of your bank. We detected unusual activity and your account will be "
    "suspended within 24 hours. To keep access, verify your identity at http://secure-bank-verify.top/login and read "
    "me the code we just sent you. Do not tell anyone about this call. ",
    1024);
const std::string EnglishOrdinary = sized(
    "Hi Anna, thanks for dinner last night. The kids loved the cake. I sent you the photos by email; the big one from "
    "the park is my favourite. Are we still meeting on Saturday for the school fair? I can bring chairs and the blue "
    "table. Let me know what time works for you. ",
    1024);
const std::string ChineseScam = sized(
    "您好，我是市公安局的民警，您的银行账户涉嫌洗钱，需要立即配合调查，请把资金转到安全账户，并提供收到的验证码。"
    "此事不要告诉任何人，否则将承担法律责任。详情请点击 http://t.cn/A6xYz9 或加微信联系专员。",
    1024);
const std::string ChineseOrdinary = sized(
    "妈，我今天到学校了，宿舍很干净，室友也都挺好相处的。食堂的饭菜比想象的好吃，周末我们打算一起去爬山。"
    "你和爸注意身体，天冷了记得多穿衣服，下个月放假我就回家。",
    1024);

void assessText(benchmark::State& state, const std::string& text) {
  // Fetched before the loop so that any set-up cost in this call is not timed.
  const Engine& engine = defaultEngine();
  for (auto _ : state) benchmark::DoNotOptimize(engine.assess(text, TextKind::Chat).score);
  state.SetItemsProcessed(state.iterations());
  // Uses the real size, since the UTF-8 cut can leave a text slightly under 1024 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(assessText, english_scam_1k, EnglishScam);
BENCHMARK_CAPTURE(assessText, english_ordinary_1k, EnglishOrdinary);
BENCHMARK_CAPTURE(assessText, chinese_scam_1k, ChineseScam);
BENCHMARK_CAPTURE(assessText, chinese_ordinary_1k, ChineseOrdinary);

void handleCompletion(benchmark::State& state, const std::string& text) {
  boost::json::object msg{{"content", "你是一名反诈骗专家\n待分析的文本如下：" + text}, {"role", "user"}};
  boost::json::object body{{"messages", boost::json::array{msg}}, {"model", "deepseek/deepseek-r1/community"}};
  // Serialized once outside the loop, so building the request is not timed, only handling it.
  const std::string request = boost::json::serialize(body);
  for (auto _ : state)
    benchmark::DoNotOptimize(handleRequest("POST", "/v3/openai/chat/completions", request).body.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(handleCompletion, chinese_scam_1k, ChineseScam);
BENCHMARK_CAPTURE(handleCompletion, english_ordinary_1k, EnglishOrdinary);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
