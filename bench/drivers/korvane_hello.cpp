// Hellos per second against a running `korvane serve`: each hello is a new TCP connection, a
// TLS 1.3 handshake with both certificates and the two hello messages, then an orderly close.
// Usage: korvane_hello NODE_DIR HOST PORT KEY_TEXT COUNT [PARALLEL]
// NODE_DIR is the client's own node (its key pair and address settings); it records nothing.
// Prints "<count> hellos in <seconds> s: <rate> hellos/s".
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "korvane/net/internal/tls_stream.hpp"
#include "korvane/node/internal/link.hpp"
#include "korvane/node/internal/settings.hpp"
#include "korvane/store/locator.hpp"

namespace {

using namespace korvane;

struct Run {
  node::internal::Identity identity;
  node::internal::LinkSettings settings;
  std::string host;
  std::uint16_t port = 0;
  std::string key;
  int left = 0;
  int failed = 0;
};

asio::awaitable<void> worker(Run& run, asio::ssl::context& tls) {
  const auto executor = co_await asio::this_coro::executor;
  while (run.left > 0) {
    --run.left;
    auto session = node::internal::make_session(executor, tls);
    try {
      co_await node::internal::open_session(session, run.identity, run.settings, run.host, run.port,
                                            run.key);
      co_await node::internal::close_session(session, run.settings);
    } catch (const std::exception& error) {
      if (run.failed++ == 0) std::fprintf(stderr, "hello failed: %s\n", error.what());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: korvane_hello NODE_DIR HOST PORT KEY_TEXT COUNT [PARALLEL]\n");
    return 2;
  }
  try {
    locator::set_module_path(argv[1]);
    Run run{node::internal::load_identity(),
            {},
            argv[2],
            static_cast<std::uint16_t>(std::stoi(argv[3])),
            argv[4],
            std::stoi(argv[5]),
            0};
    const int parallel = argc > 6 ? std::stoi(argv[6]) : 1;
    const int count = run.left;
    asio::ssl::context tls = net::make_tls_context(run.identity.keys);
    asio::io_context io;
    for (int i = 0; i < parallel; ++i) asio::co_spawn(io, worker(run, tls), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    io.run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d hellos in %.3f s: %.1f hellos/s (%d failed)\n", count - run.failed, seconds,
                (count - run.failed) / seconds, run.failed);
    return run.failed == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvane_hello: %s\n", error.what());
    return 1;
  }
}
