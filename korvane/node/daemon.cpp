#include "korvane/node/daemon.hpp"

#include "korvane/util/error.hpp"

namespace korvane::node {

struct Daemon::Impl {};

Daemon::Daemon(DaemonOptions) { throw Error("the daemon is not built yet"); }
Daemon::~Daemon() = default;
std::uint16_t Daemon::port() const { return 0; }
void Daemon::run() {}
void Daemon::stop() {}

}  // namespace korvane::node
