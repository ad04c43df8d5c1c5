#pragma once
// Settings files ("<base>.yml" / "<base>.json") and environment variables. Environment
// variables win over files; keys of files are matched ignoring case, "-" and "_".
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scamscope::platform {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The process environment, as NAME=value pairs.
[[nodiscard]] Environment currentEnvironment();
// The value of the variable whose name equals `name` ignoring case (the first such).
[[nodiscard]] std::optional<std::string> lookupEnv(const Environment& env, std::string_view name);
// The value of the variable named exactly `name`.
[[nodiscard]] std::optional<std::string> lookupEnvExact(const Environment& env, std::string_view name);

// A settings key as files are matched: lower case, without "-" and "_".
[[nodiscard]] std::string normaliseKey(std::string_view key);

// Directories searched for settings files, in order: `workDir` and each of its parents,
// `exeDir` and each of its parents, then `home` when given.
[[nodiscard]] std::vector<std::filesystem::path> settingsSearchDirs(const std::filesystem::path& workDir,
                                                                    const std::filesystem::path& exeDir,
                                                                    const std::optional<std::filesystem::path>& home);

// Top-level keys of the first "<base>.yml" or "<base>.json" found in `dirs` (".yml" first in
// each directory), normalised (lower case, "-" and "_" removed), with scalar values as text.
// Only the first file found is read; one that cannot be read or parsed gives no keys.
[[nodiscard]] std::map<std::string, std::string> readSettingsFile(std::string_view base,
                                                                  const std::vector<std::filesystem::path>& dirs);

// The service configuration ("service.yml" / "service.json" and the environment). Each key is
// read from the file first, then from its environment variable (SERVICE_LISTEN,
// MODEL_ENDPOINT, MODEL_API_TOKEN, FETCH_ALLOW_PRIVATE, MAX_MESSAGE_BYTES). A value that is
// empty or not valid for its key (a flag other than true/false/1/0/yes/no/on/off, a size that
// is not a positive decimal number) is ignored: the key keeps what it had.
struct ServiceConfig {
  std::string listen = "9000";
  std::string modelEndpoint;
  std::string modelApiToken;
  bool fetchAllowPrivate = false;
  std::uint64_t maxMessageBytes = 32u << 20;
};
[[nodiscard]] ServiceConfig loadServiceConfig(const Environment& env, const std::vector<std::filesystem::path>& dirs);

}  // namespace scamscope::platform
