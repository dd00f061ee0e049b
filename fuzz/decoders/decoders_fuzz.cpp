// Feeds request bodies to the order and rule decoders and checks what they
// promise: a refused body leaves the record as it was, every decoded text is
// well-formed UTF-8, a number becomes the correctly rounded float of its text,
// and an order's answer line reads back as the same order number and amount.
//
// The first byte picks the mode ('0' to '3' in the seeds), the rest is text:
//   0: a whole order body;  1: a whole rule body;
//   2: a price, put into an order body;  3: a reward, put into a rule body.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd/accrual/models/json.h"
#include "cmd/accrual/models/models.h"
#include "fuzz/common/check.h"
#include "fuzz/common/utf8.h"
#include "internal/pkg/jsoncodec/reader.h"
#include "internal/store/accruals/json.h"
#include "internal/store/accruals/models.h"

namespace accrual {
namespace {

bool SameOrder(const models::Order& a, const models::Order& b) {
  auto sameGood = [](const models::OrderGood& x, const models::OrderGood& y) {
    return x.Description == y.Description && std::memcmp(&x.Price, &y.Price, sizeof x.Price) == 0;
  };
  return a.Order == b.Order &&
         std::equal(a.Goods.begin(), a.Goods.end(), b.Goods.begin(), b.Goods.end(), sameGood);
}

bool SameRule(const accruals::Mechanic& a, const accruals::Mechanic& b) {
  return a.Match == b.Match && a.RewardType == b.RewardType &&
         std::memcmp(&a.Reward, &b.Reward, sizeof a.Reward) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether text is a number as JSON writes one, and nothing more.
bool StrictNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The C library's reading of a strict number: correctly rounded, infinite
// past the largest float.
float Reference(std::string_view text) {
  std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

// The promise for number text decoded into field (or refused with err).
void CheckNumber(std::string_view text, bool decoded, float field) {
  if (!StrictNumber(text)) return;
  float want = Reference(text);
  if (std::isinf(want)) {
    FUZZ_CHECK(!decoded, "a number past the largest float was accepted");
    return;
  }
  FUZZ_CHECK(decoded, "a number that fits a float was refused");
  FUZZ_CHECK(std::memcmp(&want, &field, sizeof want) == 0,
             "the number is not the correctly rounded float of its text");
}

// The answer line for an order reads back as its number and amount.
void CheckAnswerLine(const std::string& order, float amount) {
  models::Accrual a{order, std::string(models::kStatusProcessed), amount};
  std::optional<std::string> line = models::EncodeAccrual(a);
  if (!std::isfinite(amount)) {
    FUZZ_CHECK(!line, "a non-finite accrual was encoded");
    return;
  }
  FUZZ_CHECK(line && !line->empty() && line->back() == '\n', "an accrual line lacks its newline");
  jsoncodec::Reader r(*line);
  constexpr std::string_view keys[] = {"order", "status", "accrual"};
  std::string gotOrder, gotStatus;
  float gotAmount = 0;
  jsoncodec::DecodeObject(r, keys, "accrual", [&](int field) {
    if (field == 0) jsoncodec::DecodeString(r, gotOrder, "order");
    if (field == 1) jsoncodec::DecodeString(r, gotStatus, "status");
    if (field == 2) jsoncodec::DecodeFloat32(r, gotAmount, "accrual");
  });
  r.Finish();
  FUZZ_CHECK(r.Result().ok(), "an accrual line is not a JSON object: " + *line);
  FUZZ_CHECK(gotOrder == order, "the order number does not read back: " + *line);
  FUZZ_CHECK(gotStatus == models::kStatusProcessed, "the status does not read back: " + *line);
  FUZZ_CHECK(gotAmount == amount, "the amount does not read back: " + *line);
}

// Decodes body into a record that already holds values, as a handler's does.
void FuzzOrder(std::string_view body, std::string_view price) {
  models::Order before{"79927398713", {{"kept", 1.5f}}};
  models::Order o = before;
  errs::Error err = models::DecodeOrder(body, o);
  if (!err.ok()) {
    FUZZ_CHECK(!err.message().empty(), "a refusal without a reason");
    FUZZ_CHECK(SameOrder(o, before), "a refused order changed the record");
    if (!price.empty()) CheckNumber(price, false, 0);
    return;
  }
  FUZZ_CHECK(fuzzcheck::ValidUtf8(o.Order), "a decoded order number is not UTF-8");
  for (const models::OrderGood& g : o.Goods) {
    FUZZ_CHECK(fuzzcheck::ValidUtf8(g.Description), "a decoded description is not UTF-8");
  }
  if (StrictNumber(price)) {
    FUZZ_CHECK(o.Goods.size() == 1, "the one good did not decode");
    CheckNumber(price, true, o.Goods[0].Price);
  }
  CheckAnswerLine(o.Order, o.Goods.empty() ? 0.0f : o.Goods[0].Price);
}

void FuzzRule(std::string_view body, std::string_view reward) {
  accruals::Mechanic before{"kettle", 10, "%"};
  accruals::Mechanic m = before;
  errs::Error err = accruals::DecodeMechanic(body, m);
  if (!err.ok()) {
    FUZZ_CHECK(!err.message().empty(), "a refusal without a reason");
    FUZZ_CHECK(SameRule(m, before), "a refused rule changed the record");
    if (!reward.empty()) CheckNumber(reward, false, 0);
    return;
  }
  FUZZ_CHECK(fuzzcheck::ValidUtf8(m.Match), "a decoded match text is not UTF-8");
  FUZZ_CHECK(fuzzcheck::ValidUtf8(m.RewardType), "a decoded reward type is not UTF-8");
  if (!reward.empty()) CheckNumber(reward, true, m.Reward);
  // Validation must hold for any decoded rule, NaN and infinities included.
  if (m.Valid().ok()) {
    FUZZ_CHECK(m.Reward > 0 && !m.Match.empty(), "an unusable rule passed validation");
    FUZZ_CHECK(m.RewardType == "pt" || (m.RewardType == "%" && m.Reward <= 100),
               "a rule with a bad reward passed validation");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      FuzzOrder(text, {});
      break;
    case 1:
      FuzzRule(text, {});
      break;
    case 2:
      FuzzOrder(std::string(R"({"order":"79927398713","goods":[{"description":"x","price":)")
                    .append(text)
                    .append("}]}"),
                text);
      break;
    default:
      FuzzRule(
          std::string(R"({"match":"x","reward":)").append(text).append(R"(,"reward_type":"pt"})"),
          text);
  }
  return 0;
}

}  // namespace accrual
