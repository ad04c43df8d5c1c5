// A "checkScript" request through the whole service: socket, prompt, model call over
// loopback, risk score, reply on the same connection, and the log records on the way.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

#include "assess/prompts.hpp"
#include "service/fakes/fake_model.hpp"
#include "service/harness.hpp"
#include "service/ws_client.hpp"

namespace {

using namespace scamscope;
using test::errorRecord;
using test::infoRecord;

// Sends checks over a WebSocket to a real service process whose model is a scripted fake, then
// compares three views of the same check: the reply on the socket, the request the fake model
// received, and the service's log records. The fixture starts the service with the fake's URL in
// its environment and connects before the test body runs. Each test sets the model's answers
// before it sends a check, because the service may call the model as soon as the message arrives.
std::string checkScript(std::string_view text) {
  boost::json::object msg{{"type", "checkScript"}, {"text", text}};
  return boost::json::serialize(msg);
}

// The `content` of the one message the service sent to the model.
std::string sentPrompt(const fakes::RecordedRequest& request) {
  // The parsed body is kept in a local and the text is copied out of it, since the references into
  // it end with this function. A missing key or an empty `messages` makes `at` throw, which fails
  // the test.
  const auto body = boost::json::parse(request.body).as_object();
  return std::string(body.at("messages").as_array().at(0).as_object().at("content").as_string());
}

class script_check_service : public testing::Test {
 protected:
  void SetUp() override {
    svc_.emplace(test::ServiceProcess::Options{
        .env = {{"MODEL_ENDPOINT", model_.url()}, {"MODEL_API_TOKEN", "test-token-5f2c"}}});
    port_ = svc_->waitStarted();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a service
    // or a connection.
    ASSERT_NE(port_, 0) << svc_->output();
    ASSERT_TRUE(ws_.connect(port_)) << ws_.error();
  }

  // Members are destroyed in reverse order: the socket goes first, then the service, and the model
  // it calls last.
  fakes::FakeModel model_;
  std::optional<test::ServiceProcess> svc_;
  std::uint16_t port_ = 0;
  test::WsClient ws_;
};

TEST_F(script_check_service, answers_with_the_score_and_logs_each_step_in_order) {
  model_.reply(
      fakes::chatReply("分析：对方冒充客服。\n```json\n{\"risk_score\": 75, \"risk_reason\": \"冒充客服\"}\n```"));
  // The `%s` and the newline must reach both the prompt and the log record unchanged; text used as
  // a format string or trimmed would fail the comparisons below.
  const std::string text = "您好，我是淘宝客服，您的订单异常，请加微信 %s 退款\n";
  const std::size_t from = svc_->mark();
  ASSERT_TRUE(ws_.sendText(checkScript(text)));

  const auto reply = ws_.read();
  ASSERT_TRUE(reply) << ws_.error() << "\n" << svc_->output();
  EXPECT_EQ(reply->data, "{\"result\":{\"isSuspicious\":true,\"score\":75},\"type\":\"textResult\"}\n");
  EXPECT_FALSE(reply->binary);

  ASSERT_TRUE(model_.waitForRequests(1));
  EXPECT_EQ(sentPrompt(model_.requests().at(0)), assess::buildTextDetectionPrompt(text));

  // Records of this check, in order.
  const auto done = svc_->waitFor(infoRecord("sendTextScore"), std::chrono::seconds(10), from);
  // The reply can arrive before the last record does, so the list is copied after that record has
  // been seen.
  ASSERT_TRUE(done) << svc_->output();
  std::vector<std::string> steps;
  const auto records = svc_->records();
  for (std::size_t i = from; i < records.size(); ++i) {
    const auto& r = records[i];
    const std::string msg = r.logType() == "error" ? r.text("error") : r.text("info");
    if (r.logType() == "info" || r.logType() == "error") {
      if (msg == "checkText") {
        EXPECT_EQ(r.extraText("text"), text);
      }
      // The connection was opened in SetUp, but its record may land on either side of the mark.
      // Error records are kept, so an unexpected one breaks the comparison.
      if (msg != "Socket connected") steps.push_back(msg);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"checkText", "start ask", "ask stopped", "sendTextScore"}))
      << svc_->output();
}

TEST_F(script_check_service, sends_nothing_when_no_score_can_be_read) {
  // `0-100` is not a JSON number, so the first answer cannot be parsed; the second gives 30.
  model_.script({fakes::chatReply("{\"risk_score\": 0-100\xEF\xBC\x8C \"risk_reason\": \"主要风险点\"}"),
                 fakes::chatReply("{\"risk_score\": 30}")});
  ASSERT_TRUE(ws_.sendText(checkScript("第一条")));
  // Waiting for the failure before sending again ties the second scripted answer to the second
  // check.
  const auto failed = svc_->waitFor(errorRecord("parseTextResp error"));
  ASSERT_TRUE(failed) << svc_->output();
  EXPECT_TRUE(failed->extraText("err").starts_with("failed to parse JSON: ")) << failed->line;

  // An empty text still goes to the model inside the template; its reply is the first and
  // only message on the connection.
  ASSERT_TRUE(ws_.sendText(checkScript("")));
  const auto reply = ws_.read();
  ASSERT_TRUE(reply) << ws_.error() << "\n" << svc_->output();
  EXPECT_EQ(reply->data, "{\"result\":{\"isSuspicious\":false,\"score\":30},\"type\":\"textResult\"}\n");
  ASSERT_TRUE(model_.waitForRequests(2));
  EXPECT_EQ(sentPrompt(model_.requests().at(1)), assess::buildTextDetectionPrompt(""));
  ASSERT_TRUE(svc_->waitFor(infoRecord("sendTextScore"))) << svc_->output();
  EXPECT_EQ(svc_->find(infoRecord("sendTextScore")).size(), 1u) << svc_->output();
}

TEST_F(script_check_service, replies_go_out_in_the_order_the_checks_finish) {
  // The first request's model answer is held back; the second check overtakes it.
  model_.handle([](const fakes::RecordedRequest& request) {
    // The prompt contains the checked text, so the marker can be found in the model request's
    // body.
    const bool slow = request.body.find("slow-one") != std::string::npos;
    auto reply = fakes::chatReply(slow ? "{\"risk_score\": 80}" : "{\"risk_score\": 20}");
    if (slow) reply.delay = std::chrono::milliseconds(400);
    return reply;
  });
  ASSERT_TRUE(ws_.sendText(checkScript("slow-one")));
  ASSERT_TRUE(ws_.sendText(checkScript("fast-one")));
  const auto first = ws_.read();
  const auto second = ws_.read();
  ASSERT_TRUE(first && second) << ws_.error() << "\n" << svc_->output();
  EXPECT_EQ(first->data, "{\"result\":{\"isSuspicious\":false,\"score\":20},\"type\":\"textResult\"}\n");
  EXPECT_EQ(second->data, "{\"result\":{\"isSuspicious\":true,\"score\":80},\"type\":\"textResult\"}\n");
}

}  // namespace
