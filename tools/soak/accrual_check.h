#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/soak/catalog.h"

namespace accrual::soak {

// The accrual the rules give for goods, computed the way the service must:
// per good the one matching rule's reward ("pt") or reward * (price / 100)
// ("%"), summed in 32-bit floats; then sum * 100 in 32 bits, the ceiling in 64
// bits, divided by 100 in 64 bits and narrowed back to 32 bits.
float ExpectedAccrual(const std::vector<Good>& goods);

// AccrualReply is a parsed answer to GET /api/orders/<number>.
struct AccrualReply {
  std::string order;
  std::string status;
  std::optional<std::string> accrual;  // the number's text, when present
};

// Parses the one-line JSON object the service writes for an accrual:
// members "order", "status" and optionally "accrual" in that order, no white
// space, a newline at the end. Anything else is nullopt.
std::optional<AccrualReply> ParseAccrualReply(std::string_view body);

// Verdict of one reply against the order it is for.
enum class Verdict { kPending, kMatches, kWrong };

// Judges reply for the order number with the expected accrual: REGISTERED
// and PROCESSING without an accrual are pending; PROCESSED must carry exactly
// expected (bit for bit after strtof, absent when 0); anything else is wrong,
// with the reason in why.
Verdict Judge(const AccrualReply& reply, std::string_view number, float expected, std::string& why);

// The shortest text that reads back as f, for messages.
std::string FloatText(float f);

}  // namespace accrual::soak
