// Static files through the real service: its HTTP parser and percent-decoding in front of the
// static lookup, the answers as they go over the wire, and the request records they leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "service/harness.hpp"
#include "unit/write_file.hpp"

namespace fs = std::filesystem;
using scamscope::test::httpExchange;
using scamscope::test::Pairs;
using scamscope::test::RawClient;
using scamscope::test::rawGet;
using scamscope::test::RawResponse;
using scamscope::test::Record;
using scamscope::test::requestRecord;
using scamscope::test::ServiceProcess;
using scamscope::test::writeFile;

namespace {

std::string pattern(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

// A request record "STATIC" or "FAIL" for the decoded path `path`.
scamscope::test::Predicate recordFor(std::string type, std::string path) {
  return [t = std::move(type), p = std::move(path)](const Record& r) {
    return requestRecord(t)(r) && r.text("path") == p;
  };
}

bool samePath(const std::string& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(fs::path(a), b, ec);
}

// One service for the suite, serving a static root with a few files; a secret file lies
// beside the root where no request may reach it.
class StaticService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ServiceProcess();
    const fs::path root = svc_->staticRoot();
    writeFile(root / "index.html", "<!doctype html><p>home</p>\n");
    writeFile(root / "sub" / "index.html", "<p>sub</p>\n");
    writeFile(root / "hundred.txt", pattern(100));
    writeFile(root / "big.txt", pattern(200 * 1024));
    writeFile(svc_->tempDir() / "secret.txt", "secret bytes\n");
    port_ = svc_->waitStarted();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << svc_->output(); }

  static std::optional<RawResponse> get(std::string_view target, const Pairs& headers = {},
                                        std::string_view method = "GET") {
    return httpExchange(port_, rawGet(target, headers, method));
  }

  static ServiceProcess* svc_;
  static std::uint16_t port_;
};
ServiceProcess* StaticService::svc_ = nullptr;
std::uint16_t StaticService::port_ = 0;

TEST_F(StaticService, rootAndSubdirectoryServeTheirIndexWithoutRedirect) {
  struct Case {
    std::string_view target;
    std::string body;
    fs::path file;
  };
  for (const Case& c : {Case{"/", "<!doctype html><p>home</p>\n", svc_->staticRoot() / "index.html"},
                        Case{"/sub", "<p>sub</p>\n", svc_->staticRoot() / "sub" / "index.html"},
                        Case{"/sub/?q=1", "<p>sub</p>\n", svc_->staticRoot() / "sub" / "index.html"}}) {
    const std::size_t from = svc_->mark();
    const auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(res->header("Last-Modified").has_value());
    const std::string path(c.target.substr(0, c.target.find('?')));
    const auto rec = svc_->waitFor(recordFor("STATIC", path), std::chrono::seconds(10), from);
    ASSERT_TRUE(rec) << c.target << "\n" << svc_->output();
    EXPECT_TRUE(fs::path(rec->extraText("file")).is_absolute());
    EXPECT_TRUE(samePath(rec->extraText("file"), c.file)) << rec->extraText("file");
  }
}

struct TraversalCase {
  std::string_view name;
  std::string_view target;  // as sent on the request line
  friend void PrintTo(const TraversalCase& c, std::ostream* os) { *os << c.name; }
};

class StaticTraversal : public StaticService, public testing::WithParamInterface<TraversalCase> {};

// Every spelling of a climb out of the root ends inside it: 404, and the FAIL record names
// a path below the root.
TEST_P(StaticTraversal, neverLeavesTheRoot) {
  const std::size_t from = svc_->mark();
  const auto res = get(GetParam().target);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404) << res->body;
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
  const auto rec = svc_->waitFor(requestRecord("FAIL"), std::chrono::seconds(10), from);
  ASSERT_TRUE(rec) << svc_->output();
  const fs::path tried(rec->extraText("file"));
  const fs::path root = fs::weakly_canonical(svc_->staticRoot());
  const fs::path triedDir = fs::weakly_canonical(tried.parent_path());
  const auto [rootEnd, unused] = std::mismatch(root.begin(), root.end(), triedDir.begin(), triedDir.end());
  EXPECT_EQ(rootEnd, root.end()) << tried;
}

INSTANTIATE_TEST_SUITE_P(wire, StaticTraversal,
                         testing::Values(TraversalCase{"dotdot", "/../secret.txt"},
                                         TraversalCase{"encoded_dots", "/%2e%2e/secret.txt"},
                                         TraversalCase{"encoded_dots_upper", "/%2E%2E/%2E%2E/secret.txt"},
                                         TraversalCase{"encoded_slash", "/..%2fsecret.txt"},
                                         TraversalCase{"all_encoded", "/%2e%2e%2f%2e%2e%2fsecret.txt"},
                                         TraversalCase{"from_subdirectory", "/sub/%2e%2e/%2e%2e/secret.txt"},
                                         TraversalCase{"nul_after_name", "/index.html%00.txt"},
                                         TraversalCase{"nul_then_climb", "/%00/../secret.txt"},
                                         TraversalCase{"double_encoded", "/%252e%252e/secret.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaticService, climbThenNameIsTheFileUnderTheRoot) {
  for (std::string_view target : {"/../index.html", "/%2e%2e/index.html", "/sub/..%2F..%2Findex.html"}) {
    const auto res = get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200) << target;
    EXPECT_EQ(res->body, "<!doctype html><p>home</p>\n") << target;
  }
}

TEST_F(StaticService, fileNamedSocketShadowsTheEndpoint) {
  const fs::path file = svc_->staticRoot() / "socket";
  writeFile(file, "a file, not an endpoint");
  const Pairs upgrade{{"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  const auto shadowed = get("/socket", upgrade);
  fs::remove(file);
  ASSERT_TRUE(shadowed);
  EXPECT_EQ(shadowed->status, 200);
  EXPECT_EQ(shadowed->body, "a file, not an endpoint");
  // Without the file the request reaches the handshake checks again.
  const auto plain = get("/socket");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
}

TEST_F(StaticService, headAndNotModifiedLeaveNoRecordAndNoBody) {
  const fs::path file = svc_->staticRoot() / "dated.txt";
  writeFile(file, "dated content\n");
  const timespec times[2] = {{1700000000, 750000000}, {1700000000, 750000000}};  // a fraction of a second
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  const std::size_t from = svc_->mark();
  ASSERT_TRUE(client.send(rawGet("/dated.txt", {}, "HEAD")));
  const auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "14");
  EXPECT_EQ(head->header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_TRUE(head->body.empty());

  // Same connection: had the HEAD answer carried a body, this response would not parse.
  ASSERT_TRUE(client.send(rawGet("/dated.txt")));
  const auto full = client.readResponse();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, "dated content\n");
  const auto lastModified = full->header("Last-Modified");
  ASSERT_TRUE(lastModified);

  ASSERT_TRUE(client.send(rawGet("/dated.txt", {{"If-Modified-Since", *lastModified}})));
  const auto notModified = client.readResponse();
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_TRUE(notModified->body.empty());

  // A closing request whose record comes after any record of the three above.
  ASSERT_TRUE(client.send(rawGet("/hundred.txt")));
  ASSERT_TRUE(client.readResponse());
  const auto last = svc_->waitFor(recordFor("STATIC", "/hundred.txt"), std::chrono::seconds(10), from);
  ASSERT_TRUE(last) << svc_->output();
  std::size_t dated = 0;
  for (std::size_t i : svc_->find(recordFor("STATIC", "/dated.txt"))) dated += i >= from ? 1 : 0;
  EXPECT_EQ(dated, 1u) << "only the GET of the whole file writes a record";
  fs::remove(file);
}

struct WireRangeCase {
  std::string_view name;
  std::string_view file;
  std::string_view range;
  int status;
  std::size_t offset = 0, length = 0;  // 206: the bytes expected
  std::string_view contentRange;
  std::string_view body;  // 416
  friend void PrintTo(const WireRangeCase& c, std::ostream* os) { *os << c.name; }
};

class StaticWireRanges : public StaticService, public testing::WithParamInterface<WireRangeCase> {};

TEST_P(StaticWireRanges, partOrRefusal) {
  const WireRangeCase& c = GetParam();
  const std::size_t from = svc_->mark();
  const auto res = get(std::string("/").append(c.file), {{"Range", std::string(c.range)}}, "GET");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, c.status) << res->body;
  if (c.status == 416) {
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    return;
  }
  const std::string whole = pattern(c.file == "big.txt" ? 200 * 1024 : 100);
  EXPECT_EQ(res->body, whole.substr(c.offset, c.length));
  EXPECT_EQ(res->header("Content-Length"), std::to_string(c.length));
  EXPECT_EQ(res->header("Content-Range"), c.contentRange);
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(svc_->waitFor(recordFor("STATIC", std::string("/").append(c.file)), std::chrono::seconds(10), from));
}

INSTANTIATE_TEST_SUITE_P(
    wire, StaticWireRanges,
    testing::Values(WireRangeCase{"first_ten", "hundred.txt", "bytes=0-9", 206, 0, 10, "bytes 0-9/100", ""},
                    WireRangeCase{"clipped_end", "hundred.txt", "bytes=95-1000", 206, 95, 5, "bytes 95-99/100", ""},
                    WireRangeCase{"beyond_end", "hundred.txt", "bytes=100-", 416, 0, 0, "", "Range not satisfiable\n"},
                    WireRangeCase{"suffix", "hundred.txt", "bytes=-5", 416, 0, 0, "", "Invalid range\n"},
                    WireRangeCase{"other_unit", "hundred.txt", "lines=0-1", 416, 0, 0, "", "Invalid range\n"},
                    // Large parts go out by another path of the server than small ones.
                    WireRangeCase{"large_middle", "big.txt", "bytes=70000-199999", 206, 70000, 130000,
                                  "bytes 70000-199999/204800", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaticService, postIsAnsweredWithTheFileAndBigFilesArriveWhole) {
  const std::string post =
      "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  const auto res = httpExchange(port_, post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<!doctype html><p>home</p>\n");

  const auto big = get("/big.txt");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, pattern(200 * 1024));
}

}  // namespace
