/*
 * Turns a request body into an order and an accrual into one line of JSON. Decoding fills a copy
 * of the caller's order, key by key, with a separate step for the goods array, and moves the copy
 * into place once the reader ends without an error. Encoding appends to a single string.
 */
#include "cmd/accrual/models/json.h"

#include <cmath>
#include <utility>

#include "internal/pkg/jsoncodec/reader.h"
#include "internal/pkg/jsoncodec/writer.h"

namespace accrual::models {
namespace {

// A key's position here is the field number the decoding callbacks test, so reordering the keys
// means changing those tests too.
constexpr std::string_view kOrderKeys[] = {"order", "goods"};
constexpr std::string_view kGoodKeys[] = {"description", "price"};

void DecodeGoods(jsoncodec::Reader& r, std::vector<OrderGood>& goods, GoodsKept kept) {
  using jsoncodec::Kind;
  const Kind k = r.Peek();
  if (k == Kind::kInvalid) return;
  if (k == Kind::kNull) {
    r.ReadNull();
    goods.clear();
    return;
  }
  if (k != Kind::kArray) {
    r.Mismatch(k, "field goods", "array");
    r.Skip();
    return;
  }
  goods.clear();
  if (!r.EnterArray()) return;
  bool first = true;
  while (r.NextElement(first)) {
    OrderGood& g = goods.emplace_back();
    jsoncodec::DecodeObject(r, kGoodKeys, "field goods item", [&](int field) {
      if (field == 0) {
        jsoncodec::DecodeString(r, g.Description, "goods.description");
      } else {
        jsoncodec::DecodeFloat32(r, g.Price, "goods.price");
      }
    });
    if (r.failed()) return;
    // Dropped only after the whole good is decoded, so a bad price still refuses the body.
    if (kept == GoodsKept::Matchable && g.Description.empty()) goods.pop_back();
  }
  // Kept at its size while the order waits for the calculator.
  if (goods.capacity() > goods.size() + goods.size() / 8) goods.shrink_to_fit();
}

}  // namespace

errs::Error DecodeOrder(std::string_view body, Order& out, GoodsKept kept) {
  Order o = out;
  jsoncodec::Reader r(body);
  jsoncodec::DecodeObject(r, kOrderKeys, "order record", [&](int field) {
    if (field == 0) {
      jsoncodec::DecodeString(r, o.Order, "order");
    } else {
      DecodeGoods(r, o.Goods, kept);
    }
  });
  r.Finish();
  errs::Error err = r.Result();
  if (err.ok()) out = std::move(o);
  return err;
}

std::optional<std::string> EncodeAccrual(const Accrual& a) {
  if (!std::isfinite(a.Accrual)) return std::nullopt;
  std::string s;
  s.reserve(48 + a.Order.size() + a.Status.size());
  s.append("{\"order\":");
  jsoncodec::AppendQuoted(s, a.Order);
  s.append(",\"status\":");
  jsoncodec::AppendQuoted(s, a.Status);
  // A zero accrual leaves the key out, so the line ends after the status.
  if (a.Accrual != 0) {
    s.append(",\"accrual\":");
    jsoncodec::AppendFloat32(s, a.Accrual);
  }
  s.append("}\n");
  return s;
}

}  // namespace accrual::models
