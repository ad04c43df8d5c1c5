#pragma once
// A log file of the test's own read back record by record.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace scamscope::test {

// One log record as read back: its kind, message and `extra` pairs.
struct LogRecord {
  std::string type, message;
  boost::json::object extra;
};

// The records of `file` in order (at most its first 1000 lines; a line without a JSON object is
// passed over). The message is `error` for an error record, `info` for any other.
inline std::vector<LogRecord> readLogRecords(const std::filesystem::path& file) {
  std::vector<LogRecord> out;
  std::ifstream in(file);
  std::string line;
  for (int i = 0; i < 1000 && std::getline(in, line); ++i) {
    const auto brace = line.find('{');
    if (brace == std::string::npos) continue;
    const boost::json::object rec = boost::json::parse(line.substr(brace)).as_object();
    LogRecord r;
    r.type = rec.at("logType").as_string();
    r.message = rec.at(r.type == "error" ? "error" : "info").as_string();
    r.extra = boost::json::parse(rec.at("extra").as_string()).as_object();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace scamscope::test
