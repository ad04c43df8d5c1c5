#pragma once
// Static files below one root directory: index files, HEAD, If-Modified-Since, Range.
#include <filesystem>
#include <optional>
#include <string>

#include "shell/http_server.hpp"

namespace scamscope::shell {

struct StaticLookup {
  std::optional<HttpResponse> answer;  // none: declined (no such file, no directory index)
  std::string triedPath;               // the absolute path that was looked up
};

// Answers `req` from the files below `root` (absolute), or declines. Reads only metadata
// here; a file answer names the byte range to send.
[[nodiscard]] StaticLookup lookupStatic(const std::filesystem::path& root, const HttpRequest& req);

}  // namespace scamscope::shell
