/*
 * Drives the text check from a message to a written reply, with a fake model giving the answer and
 * a fake sink taking the result. A test fills an AskState and a FakeSink, hands both to run(), and
 * looks at them once run() has returned: the prompt asked, the result sent, the error code and the
 * log records must all agree. The log is set up through platform::log::init rather than passed in,
 * so the fixture points it at a private file before a test and away from it afterwards.
 */
#include "checks/script_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assess/prompts.hpp"
#include "platform/log.hpp"
#include "unit/check_fakes.hpp"
#include "unit/log_records.hpp"

namespace {

namespace asio = boost::asio;
using namespace scamscope;
using checks::CheckResult;
using checks::ResultKind;
using test::AskState;
using test::FakeSink;

struct CheckCase {
  std::string_view name;
  std::string answer;
  boost::system::error_code writeError;
  std::optional<CheckResult> sent;          // the reply, if any
  std::vector<std::string> messages;        // records in order
  // No value means the check is expected to succeed and to end with an info record.
  std::optional<std::string> lastErr = {};  // `err` of the last record
  // gtest finds this by argument-dependent lookup and prints the case name in place of the
  // object's raw bytes.
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

// Sends the log to a file of the test's own and reads it back.
class CheckFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the counter keeps the
    // tests of one process apart, so no test reads another's records.
    dir_ = std::filesystem::temp_directory_path() /
           ("script_check_test." + std::to_string(::getpid()) + "." + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    platform::log::Settings settings;
    settings.file = (dir_ / "log").string();
    platform::log::init(settings, platform::log::Host{}, "unit_tests", {});
  }
  void TearDown() override {
    // The log goes back to default settings before its directory is deleted, so that it no longer
    // writes to a file in there.
    platform::log::init(platform::log::Settings{}, platform::log::Host{}, "unit_tests", {});
    std::filesystem::remove_all(dir_);
  }

  // Runs checkText to its end on a fresh io_context.
  boost::system::error_code run(std::shared_ptr<AskState> ask, std::shared_ptr<FakeSink> sink, std::string text) {
    auto services = std::make_shared<checks::Services>();
    // The lambda holds its own reference to ask, so the state outlives any copy of the services
    // the coroutine keeps. No other member of Services is set: the text check has to get by with
    // ask alone.
    services->ask = [ask](std::string prompt) { return test::fakeAsk(ask, std::move(prompt)); };
    asio::io_context io;
    // Stays empty if the coroutine never completes. io.run() would not show that by itself, since
    // it also returns when no work is left.
    std::optional<boost::system::error_code> result;
    asio::co_spawn(io, checks::checkText(services, sink, std::move(text)),
                   [&](std::exception_ptr e, boost::system::error_code ec) {
                     // Rethrowing here lets an exception from the coroutine leave through io.run()
                     // and fail the test, instead of being dropped.
                     if (e) std::rethrow_exception(e);
                     result = ec;
                   });
    io.run();
    // Records must be in the file before the caller reads it back.
    platform::log::flush();
    EXPECT_TRUE(result.has_value()) << "the check ran to its end";
    return result.value_or(boost::system::error_code{});
  }

  std::filesystem::path dir_;
  static inline std::atomic<int> counter_{0};
};

class script_check : public CheckFixture, public testing::WithParamInterface<CheckCase> {};
using script_check_text = CheckFixture;

TEST_P(script_check, replies_or_logs_why_not) {
  const auto& c = GetParam();
  auto ask = std::make_shared<AskState>();
  ask->answer = c.answer;
  auto sink = std::make_shared<FakeSink>(c.writeError);
  // The percent sign, the line break and the non-ASCII letters must come through unchanged, both
  // in the prompt and in the logged text.
  const std::string text = "客服：您的订单异常，请加微信 %s 办理退款\n";

  const auto ec = run(ask, sink, text);

  ASSERT_EQ(ask->prompts.size(), 1u);
  EXPECT_EQ(ask->prompts[0], assess::buildTextDetectionPrompt(text));
  // A fatal failure inside a helper ends only the helper; the macro makes it end the test as well.
  ASSERT_NO_FATAL_FAILURE(test::expectSent(*sink, ResultKind::text, c.sent));

  const auto records = test::readLogRecords(dir_ / "log");
  std::vector<std::string> messages;
  for (const auto& r : records) messages.push_back(r.message);
  EXPECT_EQ(messages, c.messages);
  // Guards the front() and back() calls below, which need at least one record.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().extra, (boost::json::object{{"text", text}}));
  const test::LogRecord& last = records.back();
  if (c.lastErr) {
    EXPECT_EQ(last.type, "error");
    EXPECT_EQ(last.extra, (boost::json::object{{"err", *c.lastErr}}));
    EXPECT_TRUE(ec);
  } else {
    EXPECT_EQ(last.type, "info");
    EXPECT_TRUE(last.extra.empty());
    EXPECT_FALSE(ec) << ec.message();
  }
  if (c.writeError) {
    EXPECT_EQ(ec, c.writeError);
  }
}

// The message order of a check that gets its reply out. NoScore below stops one step earlier: the
// answer yields no score, so nothing is sent.
const std::vector<std::string> Replied = {"checkText", "fake ask", "sendTextScore"};
const std::vector<std::string> NoScore = {"checkText", "fake ask", "parseTextResp error"};

// The limit lies between 49 (not suspicious) and 50 (suspicious), and 101 is refused. The JSON
// object may sit among other words or in a code fence, and an object without risk_score counts as
// 0. In the write failure case the sink still receives the result, 75 and suspicious, but the
// check ends with the sink's error.
INSTANTIATE_TEST_SUITE_P(
    answers, script_check,
    testing::Values(
        CheckCase{"score_49_is_not_suspicious",
                  R"({"risk_score":49})",
                  {},
                  CheckResult{ResultKind::text, 49, false},
                  Replied},
        CheckCase{
            "score_50_is_suspicious", R"({"risk_score":50})", {}, CheckResult{ResultKind::text, 50, true}, Replied},
        CheckCase{"score_0",
                  R"(分析如下 {"risk_score":0,"risk_reason":"正常"})",
                  {},
                  CheckResult{ResultKind::text, 0, false},
                  Replied},
        CheckCase{
            "score_100", "```json\n{\"risk_score\":100}\n```", {}, CheckResult{ResultKind::text, 100, true}, Replied},
        CheckCase{
            "member_missing_gives_0", R"({"risk_reason":"无"})", {}, CheckResult{ResultKind::text, 0, false}, Replied},
        CheckCase{"empty_answer_sends_nothing", "", {}, std::nullopt, NoScore, "invalid response format"},
        CheckCase{"out_of_range_sends_nothing",
                  R"({"risk_score":101})",
                  {},
                  std::nullopt,
                  NoScore,
                  "invalid risk score range"},
        CheckCase{"write_failure_is_logged",
                  R"({"risk_score":75})",
                  make_error_code(boost::system::errc::broken_pipe),
                  CheckResult{ResultKind::text, 75, true},
                  {"checkText", "fake ask", "sendTextScore Error"},
                  make_error_code(boost::system::errc::broken_pipe).message()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(script_check_text, unparsable_answer_logs_the_reader_description) {
  auto ask = std::make_shared<AskState>();
  // Well-formed JSON, but the score is a string where a number is needed.
  ask->answer = R"({"risk_score":"85"})";
  auto sink = std::make_shared<FakeSink>(boost::system::error_code{});
  EXPECT_EQ(run(ask, sink, ""), checks::CheckErrc::noScore);
  EXPECT_TRUE(sink->sent.empty());
  ASSERT_EQ(ask->prompts.size(), 1u);
  // An empty text adds nothing to the prompt, which is therefore exactly two characters shorter
  // than the template.
  EXPECT_EQ(ask->prompts[0].size(), assess::ChatTextTemplate.size() - 2) << "an empty text is still sent";
  const auto records = test::readLogRecords(dir_ / "log");
  ASSERT_EQ(records.size(), 3u);
  // Just the prefix is compared, as the rest is the JSON reader's own wording.
  EXPECT_TRUE(std::string(records[2].extra.at("err").as_string()).starts_with("failed to parse JSON: "));
}

}  // namespace
