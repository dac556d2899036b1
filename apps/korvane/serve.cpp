#include "apps/korvane/serve.hpp"

#include <cstdio>
#include <ctime>

#include "apps/korvane/outcome.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/daemon.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"

namespace korvane::cli {

namespace {

// Installs the time-stamped sink for as long as the daemon runs, and puts the default back
// afterwards.
class LogToStandardError {
 public:
  LogToStandardError() {
    logging::set_sink([](logging::Level level, std::string_view line) {
      const std::string text = log_line(std::chrono::system_clock::now(), level, line);
      // One write per line: standard error is unbuffered, and the lines of other threads wait
      // for this call to return.
      static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
    });
  }
  ~LogToStandardError() { logging::set_sink({}); }
  LogToStandardError(const LogToStandardError&) = delete;
  LogToStandardError& operator=(const LogToStandardError&) = delete;
};

}  // namespace

std::string log_line(std::chrono::system_clock::time_point when, logging::Level level,
                     std::string_view line) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  const std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto millis = static_cast<int>(since_epoch.count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[48];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03dZ", millis < 0 ? 0 : millis);
  return std::string(stamp) + ' ' + std::string(logging::level_name(level)) + ' ' +
         terminal_safe(line) + '\n';
}

std::string address_and_port(std::string_view address, std::uint16_t port) {
  const std::string host = address.find(':') == std::string_view::npos
                               ? std::string(address)
                               : "[" + std::string(address) + "]";
  return host + ":" + std::to_string(port);
}

std::string key_tail(std::string_view key_text) {
  return std::string(key_text.substr(key_text.size() > 20 ? key_text.size() - 20 : 0));
}

void serve(const Node& node, const std::string& listen_address) {
  if (!listen_address.empty() && !net::valid_ip_literal(listen_address)) {
    throw UsageError("--listen takes an IPv4 or IPv6 address, not \"" + listen_address + "\"");
  }
  node.require_key_pair();
  const std::string key = node.public_key_text();
  LogToStandardError log;
  try {
    node::Daemon daemon({listen_address, {}, /*handle_signals=*/true});
    logging::info("listening on " +
                  address_and_port(listen_address.empty() ? "*" : listen_address, daemon.port()) +
                  " as " + key_tail(key));
    daemon.run();
  } catch (const Error& error) {
    // The daemon's errors are written for the operator: another serve on this node, a port in
    // use, an unusable setting.
    throw Failure(error.what());
  }
  logging::info("stopped");
}

}  // namespace korvane::cli
