#include "shell/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdint>
#include <thread>

#include "platform/host.hpp"
#include "platform/log.hpp"
#include "platform/task_fault.hpp"

namespace scamscope::shell {
namespace {

namespace asio = boost::asio;

// The machine's memory in MiB, at least 256.
std::int64_t machineMemoryMiB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  std::int64_t mib = 0;
  if (pages > 0 && pageSize > 0) mib = static_cast<std::int64_t>(pages) * pageSize / (1024 * 1024);
  return std::max<std::int64_t>(mib, 256);
}

bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Waits for the first stop signal, then closes the listener and lets the pool run out.
// Later signals are still caught by the signal set (which stays alive) and do nothing.
asio::awaitable<void> waitForStop(asio::signal_set* signals, HttpServer* server, platform::IoPool* pool) {
  auto [ec, signalNumber] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  server->close();
  platform::log::server("stopping router");
  pool->stop();
}

// The shell's settings: one line per key.
constexpr platform::SettingKey<ShellSettings> ShellKeys[] = {
    {"listen", "SERVICE_LISTEN", platform::setMember<&ShellSettings::listen>},
};

}  // namespace

ShellSettings readShellSettings(const platform::SettingsSource& source) {
  ShellSettings settings;
  source.read(settings, ShellKeys);
  return settings;
}

std::filesystem::path serviceWorkDir(const std::filesystem::path& launchDir, const std::filesystem::path& exeDir) {
  if (fileExists(launchDir / "env.yml") || fileExists(launchDir / "env.json")) return launchDir;
  return exeDir;
}

int runService(ServiceOptions options, WireRoutes wire) {
  const std::filesystem::path exeDir = options.exePath.parent_path();
  const std::filesystem::path workDir = serviceWorkDir(options.launchDir, exeDir);
  std::optional<std::filesystem::path> home;
  if (auto h = platform::lookupEnvExact(options.env, "HOME"); h && !h->empty()) home = *h;
  // The log's settings come from the same directories as the service configuration, those
  // of the working directory the service is about to take.
  const auto dirs = platform::settingsSearchDirs(workDir, exeDir, home);
  platform::log::init(platform::log::loadSettings(options.env, dirs), platform::log::readHost(options.env), options.programName, options.env);
  platform::log::server("logger started");

  if (workDir != options.launchDir) {
    std::error_code ec;
    std::filesystem::current_path(workDir, ec);
    if (ec) platform::log::error("cannot change the working directory", {{"dir", workDir.string()}, {"err", ec}});
  }
  const platform::SettingsSource settings = platform::loadSettingsSource("service", options.env, dirs);
  const ShellSettings config = readShellSettings(settings);

  // Left alive on purpose, see runService's contract.
  auto* pool = new platform::IoPool();
  auto* server = new HttpServer(*pool);
  if (wire) wire(settings, *pool, *server);

  platform::log::server("starting");
  if (auto ec = server->listen(config.listen)) {
    platform::log::serverError(ec.message());
    platform::log::flush();
    return 1;
  }
  auto* signals = new asio::signal_set(pool->main(), SIGINT, SIGTERM, SIGHUP);
  asio::co_spawn(pool->main(), waitForStop(signals, server, pool), platform::LogFault());

  platform::log::setNode(platform::serviceAddress(server->boundAddress(), server->port()));
  platform::log::server("starting discover");
  platform::log::server("started discover");
  platform::log::server("started", {{"cpuCoreNum", static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()))},
                          {"maxMemory", machineMemoryMiB()},
                          {"pid", static_cast<std::int64_t>(::getpid())},
                          {"pidFile", ""}});

  pool->run();

  platform::log::server("waiting router");
  platform::log::server("waiting discover");
  platform::log::server("stopped");
  platform::log::server("logger stopped");
  platform::log::flush();
  return 0;
}

}  // namespace scamscope::shell
