// The metrics server's request parser on any bytes from a client: where the head ends, its
// verdict, and the response made of it. The verdict is one of the known statuses, a 200 names
// what it serves, and the response is a whole HTTP message whose length header is its body's.
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "korvane/node/internal/metrics_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::node::internal;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto end = head_end(bytes);
  if (end && (*end == 0 || *end > bytes.size() || bytes[*end - 1] != '\n')) {
    korvane::fuzz::fail("head end out of place");
  }
  const HttpVerdict verdict = judge_request(end ? bytes.substr(0, *end) : bytes);
  static const std::set<int> kStatuses = {200, 400, 404, 405, 505};
  if (kStatuses.count(verdict.status) == 0) korvane::fuzz::fail("unknown status");
  if ((verdict.status == 200) != verdict.target.has_value())
    korvane::fuzz::fail("200 without target");
  const std::string response = http_response(verdict, "page\n");
  const auto blank = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 ") || blank == std::string::npos) {
    korvane::fuzz::fail("not an HTTP response");
  }
  const std::string length =
      "Content-Length: " + std::to_string(response.size() - blank - 4) + "\r\n";
  if (response.find(length) == std::string::npos) korvane::fuzz::fail("wrong length");
  return 0;
}
