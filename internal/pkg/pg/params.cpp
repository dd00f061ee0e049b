#include "internal/pkg/pg/params.h"

#include <bit>

namespace pg {
namespace {

// Type identifiers from PostgreSQL's catalogue; fixed since long ago.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kFloat4 = 700;

}  // namespace

Params& Params::Bytes(std::string_view v) {
  values_.push_back(Value{kBytea, false, v, 0, static_cast<int>(v.size())});
  return *this;
}

Params& Params::Text(std::string_view v) {
  values_.push_back(Value{kText, false, v, 0, static_cast<int>(v.size())});
  return *this;
}

Params& Params::Int(std::int64_t v) { return own(kInt8, static_cast<std::uint64_t>(v), 8); }

Params& Params::Real(float v) { return own(kFloat4, std::bit_cast<std::uint32_t>(v), 4); }

Params& Params::Null() {
  values_.push_back(Value{0, true, {}, 0, 0});
  return *this;
}

Params& Params::own(Oid type, std::uint64_t bits, int length) {
  std::size_t at = owned_.size();
  for (int i = length - 1; i >= 0; --i) owned_.push_back(static_cast<char>(bits >> (8 * i)));
  values_.push_back(Value{type, false, {}, at, length});
  return *this;
}

Params::Native Params::native() const {
  Native n;
  for (const Value& v : values_) {
    n.types.push_back(v.type);
    n.formats.push_back(1);
    n.lengths.push_back(v.length);
    if (v.null) {
      n.values.push_back(nullptr);
    } else if (v.type == kBytea || v.type == kText) {
      // A zero-length value must still be a non-null pointer.
      n.values.push_back(v.borrowed.data() ? v.borrowed.data() : "");
    } else {
      n.values.push_back(owned_.data() + v.ownedAt);
    }
  }
  return n;
}

}  // namespace pg
