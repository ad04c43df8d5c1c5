#include "checks/phishing_check.hpp"

#include <utility>

#include "acquire/page_fetcher.hpp"
#include "assess/prompts.hpp"
#include "assess/risk_score.hpp"
#include "platform/log.hpp"

namespace scamscope::checks {

boost::asio::awaitable<boost::system::result<std::int64_t, std::string>> analyzeContent(
    std::shared_ptr<const Services> services, std::string content) {
  std::string prompt = assess::buildDetectionPrompt(content);
  const auto answer = co_await services->ask(std::move(prompt));
  // No answer is no score: extraction of the empty text fails like any text without a score.
  co_return assess::parseRiskScore(answer ? std::string_view(*answer) : std::string_view());
}

boost::asio::awaitable<std::int64_t> analyzeHandler(std::shared_ptr<const Services> services, std::string targetURL) {
  acquire::Fetcher fetcher{services->http, services->cpuPool, services->fetchAllowPrivate};
  auto page = co_await acquire::safeCrawl(std::move(fetcher), std::move(targetURL));
  if (!page) co_return FetchFailed;
  const auto score = co_await analyzeContent(services, std::move(*page));
  if (!score) co_return AssessmentFailed;
  platform::log::info("ckwebsite1", {{"score", *score}});
  co_return *score;
}

boost::asio::awaitable<boost::system::error_code> checkUrl(std::shared_ptr<const Services> services,
                                                           std::shared_ptr<ResultSink> sink, std::string url) {
  platform::log::info("UrlTest", {{"url", url}});
  const std::int64_t result = co_await analyzeHandler(services, std::move(url));
  if (result == AssessmentFailed || result == FetchFailed) platform::log::error("ckwebsiteErr");
  platform::log::info("ckwebsite2", {{"score", result}});

  const boost::system::error_code ec = co_await sink->send(CheckResult{ResultKind::url, result, false});
  if (ec) {
    platform::log::error("sendURLScore Error", {{"err", ec.message()}});
    co_return ec;
  }
  platform::log::info("sendURLScore");
  co_return boost::system::error_code{};
}

}  // namespace scamscope::checks
