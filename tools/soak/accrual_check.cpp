/*
 * Works out the accrual an order should earn from the fixed rule set and judges the service's
 * answers against it. ParseAccrualReply turns a response body into an AccrualReply or refuses it,
 * and Judge then holds that reply against the order number and a figure from ExpectedAccrual.
 * Rewards, prices and the answered accrual stay text until parseFloat reads them, so both sides of
 * the comparison go through the same 32-bit conversion. Nothing is kept between calls.
 */
#include "tools/soak/accrual_check.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace accrual::soak {

namespace {

float parseFloat(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// Reads a JSON string of digits and status letters (no escapes are needed for
// what the service puts there) starting at the opening quote.
bool takeString(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  auto close = s.find('"', 1);
  if (close == std::string_view::npos) return false;
  out.assign(s.substr(1, close - 1));
  // A backslash is refused, not decoded, because the search above would have stopped at an escaped
  // quote. On this path s has not moved, but out is already overwritten.
  if (out.find('\\') != std::string::npos) return false;
  s.remove_prefix(close + 1);
  return true;
}

bool takeLiteral(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

}  // namespace

float ExpectedAccrual(const std::vector<Good>& goods) {
  const auto& rules = Rules();
  float sum = 0.0f;
  for (const Good& g : goods) {
    int idx = MatchingRule(g.description);
    // Negative covers both no rule (-1) and several (-2); such a good adds nothing.
    if (idx < 0) continue;
    const Rule& rule = rules[static_cast<std::size_t>(idx)];
    float r = parseFloat(rule.reward);
    // The price is divided first: in 32-bit floats, reward * price / 100 can round to a different
    // last bit.
    if (rule.type == "%") r = r * (parseFloat(g.price) / 100.0f);
    sum = sum + r;
  }
  float hundredths = sum * 100.0f;
  // Any positive remainder is rounded up to a whole hundredth: 0.3 % of 0.01 is 0.00003, or 0.003
  // hundredths, which becomes 1 and so 0.01.
  double up = std::ceil(static_cast<double>(hundredths));
  return static_cast<float>(up / 100.0);
}

std::optional<AccrualReply> ParseAccrualReply(std::string_view s) {
  AccrualReply r;
  if (!takeLiteral(s, R"({"order":)") || !takeString(s, r.order)) return std::nullopt;
  if (!takeLiteral(s, R"(,"status":)") || !takeString(s, r.status)) return std::nullopt;
  if (takeLiteral(s, R"(,"accrual":)")) {
    auto end = s.find('}');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    std::string text(s.substr(0, end));
    // JSON number syntax: what strtof would also take as hex or inf is refused.
    if (text.find_first_not_of("0123456789.eE+-") != std::string::npos) return std::nullopt;
    char* stop = nullptr;
    std::strtof(text.c_str(), &stop);
    // The number must be used up whole: "1-2" passes the character test, but strtof stops at the
    // minus sign.
    if (stop != text.c_str() + text.size()) return std::nullopt;
    r.accrual = std::move(text);
    s.remove_prefix(end);
  }
  if (s != "}\n") return std::nullopt;
  return r;
}

Verdict Judge(const AccrualReply& reply, std::string_view number, float expected,
              std::string& why) {
  if (reply.order != number) {
    why = "answer names order " + reply.order;
    return Verdict::kWrong;
  }
  if (reply.status == "REGISTERED" || reply.status == "PROCESSING") {
    if (!reply.accrual) return Verdict::kPending;
    why = reply.status + " with an accrual " + *reply.accrual;
    return Verdict::kWrong;
  }
  if (reply.status != "PROCESSED") {
    why = "status " + reply.status;
    return Verdict::kWrong;
  }
  if (!reply.accrual) {
    // A zero accrual has to be left out of the answer, so an explicit 0 falls through to the
    // mismatch at the end.
    if (expected == 0.0f) return Verdict::kMatches;
    why = "no accrual, expected " + FloatText(expected);
    return Verdict::kWrong;
  }
  float got = parseFloat(*reply.accrual);
  if (expected != 0.0f && std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(expected)) {
    // Accruals are at least 0.01 and far below 1e21: always plain, shortest digits.
    char buf[64];
    // Equal bits are not enough, the spelling counts too: "85.0" reads back as 85, but the
    // shortest fixed text is "85", so it is wrong.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, got, std::chars_format::fixed);
    if (ec == std::errc() && std::string_view(buf, end) == *reply.accrual) return Verdict::kMatches;
    why = "accrual written as " + *reply.accrual + ", not " + std::string(buf, end);
    return Verdict::kWrong;
  }
  why = "accrual " + *reply.accrual + ", expected " +
        (expected == 0.0f ? std::string("none") : FloatText(expected));
  return Verdict::kWrong;
}

std::string FloatText(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace accrual::soak
