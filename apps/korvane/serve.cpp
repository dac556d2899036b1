#include "apps/korvane/serve.hpp"

#include <semaphore.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include "apps/korvane/outcome.hpp"
#include "korvane/net/validate.hpp"
#include "korvane/node/daemon.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/error.hpp"

namespace korvane::cli {

namespace {

sem_t early_wake;
// Atomic: the handler may run on any of the daemon's threads.
std::atomic<int> early_signal{0};

extern "C" void on_early_signal(int) {
  early_signal.store(1);
  sem_post(&early_wake);  // async-signal-safe
}

// SIGINT and SIGTERM that arrive before the daemon watches them itself (while it reads the key
// pair and binds, and until run() has set up its handling) stop it as later ones do, instead
// of ending the process by the signal: a script that waits for the "listening" line and then
// stops the daemon sees status 0.
class EarlySignals {
 public:
  EarlySignals() {
    early_signal.store(0);
    sem_init(&early_wake, 0, 0);
    struct sigaction action {};
    action.sa_handler = on_early_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &previous_term_);
    sigaction(SIGINT, nullptr, &previous_int_);
    // A shell that starts a job in the background has it ignore Ctrl-C.
    if (previous_int_.sa_handler != SIG_IGN) sigaction(SIGINT, &action, nullptr);
  }
  ~EarlySignals() {
    sigaction(SIGTERM, &previous_term_, nullptr);
    sigaction(SIGINT, &previous_int_, nullptr);
    sem_destroy(&early_wake);
  }
  EarlySignals(const EarlySignals&) = delete;
  EarlySignals& operator=(const EarlySignals&) = delete;

  // Until release(): waits for a signal; true when one arrived.
  static bool wait() {
    while (sem_wait(&early_wake) != 0) {
    }
    return early_signal.load() != 0;
  }
  static void release() { sem_post(&early_wake); }

 private:
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
};

// Stops the daemon when an early signal arrives; ends with the daemon's run.
class StopOnEarlySignal {
 public:
  explicit StopOnEarlySignal(node::Daemon& daemon)
      : thread_([&daemon] {
          if (EarlySignals::wait()) daemon.stop();
        }) {}
  ~StopOnEarlySignal() {
    EarlySignals::release();
    thread_.join();
  }
  StopOnEarlySignal(const StopOnEarlySignal&) = delete;
  StopOnEarlySignal& operator=(const StopOnEarlySignal&) = delete;

 private:
  std::thread thread_;
};

// Installs the time-stamped sink for as long as the daemon runs, and puts the default back
// afterwards. It leaves out the lines below `level` and counts repeated lines instead of
// writing each (the sink runs under the log's lock, so the count needs none of its own).
class LogToStandardError {
 public:
  explicit LogToStandardError(logging::Level level) : level_(level) {
    logging::set_sink([this](logging::Level level, std::string_view line) {
      if (level < level_) return;
      for (const auto& [what, text] :
           repeats_.take(level, line, logging::RepeatedLines::Clock::now())) {
        write(what, text);
      }
    });
  }
  ~LogToStandardError() {
    logging::set_sink({});
    for (const auto& [what, text] : repeats_.flush()) write(what, text);
  }
  LogToStandardError(const LogToStandardError&) = delete;
  LogToStandardError& operator=(const LogToStandardError&) = delete;

 private:
  static void write(logging::Level level, std::string_view line) {
    const std::string text = log_line(std::chrono::system_clock::now(), level, line);
    // One write per line: standard error is unbuffered, and the lines of other threads wait
    // for this call to return.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
  }

  logging::Level level_;
  logging::RepeatedLines repeats_;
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

void serve(const Node& node, const std::string& listen_address,
           const std::optional<node::MetricsEndpoint>& metrics, logging::Level level) {
  if (!listen_address.empty() && !net::valid_ip_literal(listen_address)) {
    throw UsageError("--listen takes an IPv4 or IPv6 address, not \"" + listen_address + "\"");
  }
  node.require_key_pair();
  const std::string key = node.public_key_text();
  LogToStandardError log(level);
  const EarlySignals early;
  try {
    node::Daemon daemon({listen_address, {}, /*handle_signals=*/true, metrics});
    const StopOnEarlySignal watch(daemon);
    const auto metrics_at = daemon.metrics_endpoint();
    logging::info(
        "listening on " +
        address_and_port(listen_address.empty() ? "*" : listen_address, daemon.port()) + " as " +
        key_tail(key) +
        (metrics_at ? ", metrics at http://" + node::metrics_endpoint_text(*metrics_at) + "/metrics"
                    : ""));
    daemon.run();
  } catch (const Error& error) {
    // The daemon's errors are written for the operator: another serve on this node, a port in
    // use, an unusable setting.
    throw Failure(error.what());
  }
}

}  // namespace korvane::cli
