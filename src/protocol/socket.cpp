#include "protocol/socket.hpp"

#include <utility>

#include "protocol/message.hpp"
#include "protocol/result_encoder.hpp"
#include "shell/ws_frame.hpp"
#include "shell/ws_session.hpp"

namespace scamscope::protocol {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A check's way back: the session of the connection that sent the request.
class SessionSink final : public checks::ResultSink {
 public:
  explicit SessionSink(std::shared_ptr<shell::WsSession> session) : session_(std::move(session)) {}

  asio::awaitable<error_code> send(checks::CheckResult result) override {
    co_return co_await session_->sendText(encodeResult(result));
  }

 private:
  std::shared_ptr<shell::WsSession> session_;
};

asio::awaitable<void> runCheck(CheckHandlers::Check check, std::string argument, std::shared_ptr<checks::ResultSink> sink) {
  co_await check(std::move(argument), std::move(sink));
}

// The check for a message's Type (compared exactly) and the field it takes; none for any
// other type or a check not built.
std::pair<const CheckHandlers::Check*, std::string*> route(const CheckHandlers& checks, Message& message) {
  if (message.Type == "checkScript") return {&checks.checkText, &message.Text};
  if (message.Type == "checkPhishing") return {&checks.checkUrl, &message.Url};
  if (message.Type == "checkImage") return {&checks.checkImg, &message.ImageData};
  return {nullptr, nullptr};
}

void onMessage(const std::shared_ptr<const CheckHandlers>& checks, const std::shared_ptr<shell::WsSession>& session,
               std::string payload) {
  auto decoded = decodeMessage(payload);
  if (!decoded) return session->close(shell::ws::CloseBadPayload, std::move(decoded.error()));
  auto [check, argument] = route(*checks, *decoded);
  if (!check || !*check) return;
  session->spawn(runCheck(*check, std::move(*argument), std::make_shared<SessionSink>(session)), "check task failed");
}

}  // namespace

shell::OpenHandler makeSocketHandler(std::shared_ptr<const CheckHandlers> checks, SocketOptions options) {
  return shell::makeWsSessionHandler(std::bind_front(onMessage, std::move(checks)),
                                     shell::WsSessionOptions{options.maxMessageBytes});
}

}  // namespace scamscope::protocol
