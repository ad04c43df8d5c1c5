#pragma once
// The service log: one JSON record per line on standard output or in a file, plus the
// console marker and console error lines beside it. Every function may be called from any
// thread at any time; a line is built whole and written with one write, so lines never mix.
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace scamscope::shell::log {

using Value = platform::json::Value;
// One key/value pair of a record's `extra`.
struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

struct Settings {
  std::string level = "info";  // debug, info, warning, error (any other: info)
  std::string file;            // empty or "console": standard output; else a file to append to
  std::string name;            // empty: derived from the environment and the program name
  bool keepKeyCase = false;
};

// Host values written into every record; read once at start.
struct Host {
  std::string serverName;  // host name
  std::string serverIp;    // last global unicast IPv4 not starting with "172.17.", or empty
  std::string imageName;   // DOCKER_IMAGE_NAME
  std::string imageTag;    // DOCKER_IMAGE_TAG
};

// The log settings: LOG_LEVEL, LOG_FILE, LOG_NAME, LOG_KEEPKEYCASE (names matched ignoring
// case; a value that is not valid JSON counts as plain text), else the keys level, file, name
// and keepKeyCase of the first "log.yml" / "log.json" in `dirs`, else the defaults.
[[nodiscard]] Settings loadSettings(const std::vector<std::pair<std::string, std::string>>& env,
                                    const std::vector<std::filesystem::path>& dirs);

// Sets up the log once, before any record is written. `programName` is argv[0] as started;
// `env` supplies DISCOVER_APP, discover_app and DOCKER_IMAGE_NAME for the default name.
// A log file that cannot be opened writes the error text as one line to standard output
// and leaves the records there.
void init(const Settings& settings, Host host, std::string_view programName,
          const std::vector<std::pair<std::string, std::string>>& env);

// The service address "ip:port" for the `node` field of server and request records.
void setNode(std::string node);

[[nodiscard]] bool infoEnabled();

void info(std::string_view message, Fields fields = {});
void error(std::string_view message, Fields fields = {},
           std::source_location where = std::source_location::current());

// Server records of the HTTP layer ("logger started", "starting", ...).
void server(std::string_view message);
void serverError(std::string_view errorText, std::source_location where = std::source_location::current());

// A request record: `fields` are the request fields (serverId, app, node, clientIp, ...,
// responseData) in any order; `extra` holds `type` and the kind's own pairs.
void request(Value::Object fields, Fields extra);

// ESC[31m text ESC[0m LF, one write.
void consoleMarker(std::string_view text);
// The text and a line feed, no colour.
void consoleError(std::string_view text);

// Flushes the log file or standard output.
void flush();

}  // namespace scamscope::shell::log
