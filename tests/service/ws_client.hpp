#pragma once
// A small blocking WebSocket client for tests, on loopback only. Every call is bounded by a
// time limit; nothing throws. One read is always kept pending in the background, so messages,
// pongs and the server's close are collected as they arrive and handed out by the calls below.
//
//   scamscope::test::WsClient ws;
//   ASSERT_TRUE(ws.connect(port)) << ws.error();
//   ws.sendText(R"({"type":"checkScript","text":"hi"})");
//   auto got = ws.read();                       // next message, or nothing after the time limit
//   ASSERT_TRUE(got) << ws.error();
//   EXPECT_EQ(got->data, "...\n");
//   ws.ping("abc");  EXPECT_EQ(ws.waitPong(), "abc");
//   ws.close(1000);  EXPECT_EQ(ws.closeCode(), 1000);  // the code the server echoed
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scamscope::test {

class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Message {
    std::string data;
    bool binary = false;
  };

  // `timeout` bounds every call that does not take its own.
  explicit WsClient(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:`port` and upgrades `path` (extra request headers may be given).
  bool connect(std::uint16_t port, std::string path = "/socket", Headers headers = {});
  bool sendText(std::string_view text);
  bool sendBinary(std::string_view data);
  // Writes bytes as they are on the TCP connection: hand-made frames (mask them).
  bool sendRaw(std::string_view bytes);
  bool ping(std::string_view payload);

  // The next message; nothing when the time runs out or the connection ended (error() and
  // closeCode() tell which).
  std::optional<Message> read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The payload of the next pong.
  std::optional<std::string> waitPong(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Waits until the connection has ended (the server's close frame, or the TCP connection
  // closed or reset); messages that arrive before are kept for read().
  bool waitEnded(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends a close frame with `code` and waits for the server's answer.
  bool close(std::uint16_t code = 1000);

  // The close frame the server sent, once the connection has ended with one.
  [[nodiscard]] std::optional<std::uint16_t> closeCode() const;
  [[nodiscard]] std::string closeReason() const;
  [[nodiscard]] bool ended() const;
  // The last failure's text (connect, write, read, time limit).
  [[nodiscard]] std::string error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scamscope::test
