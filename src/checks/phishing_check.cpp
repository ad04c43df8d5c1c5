#include "checks/phishing_check.hpp"

#include <optional>
#include <utility>

#include "acquire/page_fetcher.hpp"
#include "assess/prompts.hpp"
#include "assess/risk_score.hpp"
#include "checks/script_check.hpp"
#include "platform/log.hpp"

namespace scamscope::checks {

namespace {

// What one phishing check found, with the details a client with an `id` is told.
struct UrlOutcome {
  std::int64_t result = FetchFailed;
  FailureCode failure = FailureCode::none;
  std::optional<std::string> reason;
  std::optional<std::string> finalUrl;
};

// The model's rating of a page text: the score (or parseRiskScore's error) and what the
// answer says besides.
struct Rating {
  boost::system::result<std::int64_t, std::string> score;
  FailureCode failure = FailureCode::none;
  std::optional<std::string> reason;
};

boost::asio::awaitable<Rating> rateContent(std::shared_ptr<const Services> services, std::string content,
                                           bool details) {
  std::string prompt = assess::buildDetectionPrompt(content);
  const auto answer = co_await services->ask(std::move(prompt));
  // No answer is no score: extraction of the empty text fails like any text without a score.
  Rating rating{assess::parseRiskScore(answer ? std::string_view(*answer) : std::string_view())};
  if (!rating.score) rating.failure = answer ? FailureCode::noScore : askFailure(answer.error());
  if (rating.score && details) rating.reason = assess::parseRiskReason(*answer);
  co_return rating;
}

boost::asio::awaitable<UrlOutcome> assessUrl(std::shared_ptr<const Services> services, std::string targetURL,
                                             bool details) {
  UrlOutcome outcome;
  acquire::Fetcher fetcher{services->http, services->cpuPool, services->fetchAllowPrivate};
  std::string finalUrl;
  auto page = co_await acquire::safeCrawl(std::move(fetcher), std::move(targetURL), &finalUrl);
  if (!finalUrl.empty()) outcome.finalUrl = std::move(finalUrl);
  if (!page) {
    outcome.failure = FailureCode::fetchFailed;
    co_return outcome;
  }
  Rating rating = co_await rateContent(services, std::move(*page), details);
  if (!rating.score) {
    outcome.result = AssessmentFailed;
    outcome.failure = rating.failure;
    co_return outcome;
  }
  platform::log::info("ckwebsite1", {{"score", *rating.score}});
  outcome.result = *rating.score;
  outcome.reason = std::move(rating.reason);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<boost::system::result<std::int64_t, std::string>> analyzeContent(
    std::shared_ptr<const Services> services, std::string content) {
  Rating rating = co_await rateContent(std::move(services), std::move(content), false);
  co_return std::move(rating.score);
}

boost::asio::awaitable<std::int64_t> analyzeHandler(std::shared_ptr<const Services> services, std::string targetURL) {
  const UrlOutcome outcome = co_await assessUrl(std::move(services), std::move(targetURL), false);
  co_return outcome.result;
}

boost::asio::awaitable<boost::system::error_code> checkUrl(std::shared_ptr<const Services> services,
                                                           std::shared_ptr<ResultSink> sink, std::string url) {
  platform::log::info("UrlTest", {{"url", url}});
  UrlOutcome outcome = co_await assessUrl(services, std::move(url), sink->wantsDetails());
  const std::int64_t result = outcome.result;
  if (result == AssessmentFailed || result == FetchFailed) platform::log::error("ckwebsiteErr");
  platform::log::info("ckwebsite2", {{"score", result}});

  CheckResult reply{ResultKind::url, result, false};
  reply.failure = outcome.failure;
  reply.reason = std::move(outcome.reason);
  reply.finalUrl = std::move(outcome.finalUrl);
  const boost::system::error_code ec = co_await sink->send(std::move(reply));
  if (ec) {
    platform::log::error("sendURLScore Error", {{"err", ec.message()}});
    co_return ec;
  }
  platform::log::info("sendURLScore");
  co_return boost::system::error_code{};
}

}  // namespace scamscope::checks
