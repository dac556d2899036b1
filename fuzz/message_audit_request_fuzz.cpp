// Frame bodies of type AuditRequest as a peer may send them.
#include "fuzz/message_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvane::fuzz::fuzz_message(korvane::net::MessageType::kAuditRequest, data, size);
}
