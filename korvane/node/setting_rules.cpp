#include "korvane/node/setting_rules.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "korvane/net/validate.hpp"
#include "korvane/swap/accept_swicharoo.hpp"

namespace korvane::node {

namespace {

constexpr IntegerRule kIntegerRules[] = {
    {"port", 1, 65535, 46000, false},
    {"scheduler_wait_msec", 10, 3'600'000, 1000, false},
    {"listen_timeout_seconds", 1, 600, 5, false},
    {"max_simultaneous_connections", 1, 10'000, 5, false},
    {"listen_read_bytes", 512, 1 << 20, 10000, false},
    {"server_send_package_size", 512, 16 << 20, 32768, false},
    // How long after an attempt a peer is due for another hello: a second to 366 days.
    {"hello_retry_seconds", 1, 366 * 86400, 600, true},
    // Failed audits of a copy in a row after which its finger is dropped.
    {"finger_drop_after_failures", 1, 1000, 3, true},
    // Seconds within which every copy on a peer is audited at least once: a minute to 30 days.
    {"audit_period_seconds", 60, 30 * 86400, 3600, true},
    // Days after which a holder deletes a copy its owner neither audited, pushed nor fetched.
    {"shared_keep_days", 1, 36500, 30, true},
    // Megabytes a peer may keep here one way beyond what it keeps for this node.
    {"swap_credit_mb", 0, 1'000'000, 64, true},
    // Minutes a holder that is not reached keeps its finger.
    {"holder_grace_minutes", 1, 10080, 60, true},
    // Days an unreachable peer that holds nothing either way is kept before it is forgotten.
    {"peer_forget_days", 1, 3650, 30, true},
    // Peers that peer exchange brought and that were never reached, at most.
    {"max_unreached_peers", 10, 1'000'000, 1000, true},
};

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::optional<std::string> integer_problem(std::string_view name, std::string_view text) {
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  const IntegerRule* rule = integer_rule(name);
  const std::string allowed = rule ? "a whole number from " + std::to_string(rule->minimum) +
                                         " to " + std::to_string(rule->maximum)
                                   : "a whole number from 0";
  if (text.empty() || text[0] == '-' || error != std::errc() || stop != end ||
      (rule && (number < rule->minimum || number > rule->maximum))) {
    return std::string(name) + " must be " + allowed + ", not " + quoted(text);
  }
  return std::nullopt;
}

std::optional<std::string> text_problem(std::string_view name, std::string_view text) {
  if (text.empty()) return std::string(name) + " cannot be set to an empty text";
  if (name == "ip") {
    if (net::valid_ip_literal(text)) return std::nullopt;
    return "ip must be an IPv4 or IPv6 address (123.1.2.3, 2001:db8::7), not " + quoted(text);
  }
  if (name == "swicharoo_policy") {
    for (std::string_view policy : accept_swicharoo::kPolicyNames) {
      if (text == policy) return std::nullopt;
    }
    std::string names;
    for (std::string_view policy : accept_swicharoo::kPolicyNames) {
      names += (names.empty() ? "" : " or ") + std::string(policy);
    }
    return "swicharoo_policy must be " + names + ", not " + quoted(text);
  }
  if (name == "unsecure_nick_name") {
    if (net::valid_nick_name(text)) return std::nullopt;
    return "unsecure_nick_name must be at most 64 bytes of UTF-8 without control characters";
  }
  if (name == "exclude_ip_list") {
    std::string problem;
    if (exclude_patterns(text, &problem)) return std::nullopt;
    return "exclude_ip_list must be regular expressions separated by \";\", none empty "
           "(\"^10\\.;^192\\.168\\.\"; \"nothing\" excludes nobody): " +
           problem;
  }
  if (has_control(text)) return std::string(name) + " takes a text without control characters";
  return std::nullopt;
}

}  // namespace

std::span<const IntegerRule> integer_rules() { return kIntegerRules; }

const IntegerRule* integer_rule(std::string_view name) {
  for (const IntegerRule& rule : kIntegerRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

std::optional<std::string> setting_value_problem(std::string_view name, std::string_view value,
                                                 bool integer) {
  return integer ? integer_problem(name, value) : text_problem(name, value);
}

std::optional<std::vector<std::string>> exclude_patterns(std::string_view value,
                                                         std::string* problem) {
  std::vector<std::string> patterns;
  RE2::Options options;
  options.set_log_errors(false);
  for (std::size_t start = 0;;) {
    const std::size_t stop = std::min(value.find(';', start), value.size());
    const std::string_view pattern = value.substr(start, stop - start);
    // An empty pattern is found in every address: the node would exclude every peer.
    if (pattern.empty()) {
      if (problem) *problem = "an empty pattern would exclude every address";
      return std::nullopt;
    }
    if (has_control(pattern)) {
      if (problem) *problem = "a pattern holds a control character";
      return std::nullopt;
    }
    const RE2 expression(pattern, options);
    if (!expression.ok()) {
      if (problem) *problem = quoted(pattern) + " is not valid: " + expression.error();
      return std::nullopt;
    }
    patterns.emplace_back(pattern);
    if (stop == value.size()) break;
    start = stop + 1;
  }
  return patterns;
}

}  // namespace korvane::node
