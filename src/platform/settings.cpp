/*
 * Gathers settings as text from one YAML or JSON file and the process environment, and converts
 * single values to typed members. loadSettingsSource finds the file through readSettingsFile, in
 * directories such as settingsSearchDirs lists, and keeps its keys beside the environment in a
 * SettingsSource. File keys pass through normaliseKey both when stored and when looked up, so the
 * two sides must go on sharing that function. The parse functions write their target only on
 * success, which lets a caller keep its default after a bad value.
 */
#include "platform/settings.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/ascii.hpp"
#include "platform/log.hpp"

extern char** environ;

namespace scamscope::platform {
namespace {

// Reads one settings file; nothing when it cannot be read or parsed, or holds no mapping.
std::map<std::string, std::string> readOne(const std::filesystem::path& file) {
  std::map<std::string, std::string> keys;
  try {
    const YAML::Node root = YAML::LoadFile(file.string());
    if (!root.IsMap()) return keys;
    for (const auto& kv : root) {
      // Nested maps, lists and nulls are passed over, so a bare `key:` counts as absent.
      if (!kv.first.IsScalar() || !kv.second.IsScalar()) continue;
      // Two spellings of one key share an entry and the later one wins: "log-level" and
      // "Log_Level" both become "loglevel".
      keys[normaliseKey(kv.first.Scalar())] = kv.second.Scalar();
    }
  } catch (const YAML::Exception&) {
    keys.clear();  // unreadable or not YAML/JSON: the file counts as giving no keys
  }
  return keys;
}

}  // namespace

std::string normaliseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key)
    if (c != '-' && c != '_') out.push_back(ascii::toLower(c));
  return out;
}

Environment currentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives "A" and "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> lookupEnv(const Environment& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> lookupEnvExact(const Environment& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::filesystem::path> settingsSearchDirs(const std::filesystem::path& workDir,
                                                      const std::filesystem::path& exeDir,
                                                      const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> dirs;
  auto withParents = [&](const std::filesystem::path& start) {
    if (start.empty()) return;
    std::error_code ec;
    // Made absolute first, since a relative path would run out of parents before reaching the
    // root.
    std::filesystem::path p = std::filesystem::absolute(start, ec);
    if (ec) p = start;
    p = p.lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "/a/b/" is "/a/b"
    for (int guard = 0; guard < 4096; ++guard) {
      dirs.push_back(p);
      const auto parent = p.parent_path();
      // The root is its own parent, and a path left relative ends at an empty one. "/a/b" adds
      // "/a/b", "/a" and "/".
      if (parent.empty() || parent == p) break;
      p = parent;
    }
  };
  withParents(workDir);
  withParents(exeDir);
  if (home && !home->empty()) dirs.push_back(*home);
  return dirs;
}

std::map<std::string, std::string> readSettingsFile(std::string_view base,
                                                    const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    for (std::string_view ext : {".yml", ".json"}) {
      const auto file = dir / (std::string(base) + std::string(ext));
      std::error_code ec;
      const auto st = std::filesystem::status(file, ec);
      if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) continue;
      return readOne(file);
    }
  }
  return {};
}

bool parseSettingValue(std::string& to, std::string_view text) {
  if (text.empty()) return false;
  to = text;
  return true;
}

bool parseSettingValue(bool& to, std::string_view text) {
  static constexpr std::string_view Yes[] = {"true", "1", "yes", "on"};
  static constexpr std::string_view No[] = {"false", "0", "no", "off"};
  for (auto y : Yes)
    if (ascii::iequals(text, y)) return to = true, true;
  for (auto n : No)
    if (ascii::iequals(text, n)) return to = false, true;
  return false;
}

bool parseSettingValue(std::uint64_t& to, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no sign or leading space for an unsigned type and reports overflow; the end
  // check refuses leftovers, so "12x" stops at the x and fails. Empty text fails with
  // invalid_argument.
  if (ec != std::errc{} || end != text.data() + text.size() || v == 0) return false;
  to = v;
  return true;
}

// Has its own name because the std::uint64_t overload of parseSettingValue refuses 0; "0" is
// stored here, while "" still fails.
bool parseSettingCount(std::uint64_t& to, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || text.empty() || end != text.data() + text.size()) return false;
  to = v;
  return true;
}

std::string settingText(const std::string& value) { return value; }
std::string settingText(bool value) { return value ? "true" : "false"; }
std::string settingText(std::uint64_t value) { return std::to_string(value); }

void reportUnreadableSetting(std::string_view setting, std::string_view value, std::string_view kept) {
  log::error("setting value cannot be read", {{"setting", setting}, {"value", value}, {"default", kept}});
}

std::optional<std::string_view> SettingsSource::fileValue(std::string_view key) const {
  // The view returned points into fileKeys_, so it must not outlive this SettingsSource.
  if (auto it = fileKeys_.find(normaliseKey(key)); it != fileKeys_.end()) return it->second;
  return std::nullopt;
}

SettingsSource loadSettingsSource(std::string_view base, const Environment& env,
                                  const std::vector<std::filesystem::path>& dirs) {
  return SettingsSource(readSettingsFile(base, dirs), env);
}

}  // namespace scamscope::platform
