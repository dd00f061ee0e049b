/*
 * Builds a statement's parameters as a list of values beside one byte buffer. Numbers and arrays
 * are encoded into the buffer at once and remembered by offset; single texts and byte strings stay
 * views until Owned copies them in. native turns both kinds into the pointers libpq takes.
 */
#include "internal/pkg/pg/params.h"

#include <bit>

namespace accrual::pg {
namespace {

// Type identifiers from PostgreSQL's catalogue; fixed since long ago.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kFloat4 = 700;
constexpr Oid kByteaArray = 1001;
constexpr Oid kTextArray = 1009;
constexpr Oid kInt8Array = 1016;
constexpr Oid kFloat4Array = 1021;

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
  // Type 0 leaves the server to infer the parameter's type; native passes the null flag on as a
  // null pointer.
  values_.push_back(Value{0, true, {}, 0, 0});
  return *this;
}

Params& Params::BytesArray(std::span<const std::string_view> v) {
  return stringArray(kBytea, kByteaArray, v);
}

Params& Params::TextArray(std::span<const std::string_view> v) {
  return stringArray(kText, kTextArray, v);
}

Params& Params::stringArray(Oid elementType, Oid arrayType, std::span<const std::string_view> v) {
  std::size_t at = beginArray(elementType, v.size());
  for (std::string_view e : v) {
    appendBits(e.size(), 4);
    owned_.append(e);
  }
  return endArray(arrayType, at);
}

Params& Params::IntArray(std::span<const std::int64_t> v) {
  std::size_t at = beginArray(kInt8, v.size());
  for (std::int64_t e : v) {
    appendBits(8, 4);
    appendBits(static_cast<std::uint64_t>(e), 8);
  }
  return endArray(kInt8Array, at);
}

Params& Params::RealArray(std::span<const float> v) {
  std::size_t at = beginArray(kFloat4, v.size());
  for (float e : v) {
    appendBits(4, 4);
    appendBits(std::bit_cast<std::uint32_t>(e), 4);
  }
  return endArray(kFloat4Array, at);
}

// The binary form of an array: dimensions, a flag for nulls (none here), the
// element type, each dimension's length and lower bound, then each element
// as its length and bytes.
std::size_t Params::beginArray(Oid elementType, std::size_t count) {
  // An offset, not a pointer: owned_ may reallocate as it grows, and only native turns offsets
  // into addresses.
  std::size_t at = owned_.size();
  appendBits(count ? 1 : 0, 4);
  appendBits(0, 4);
  appendBits(elementType, 4);
  // An empty array is the 12-byte header alone, with zero dimensions and so no length or lower
  // bound.
  if (count) {
    appendBits(count, 4);
    appendBits(1, 4);
  }
  return at;
}

Params& Params::endArray(Oid arrayType, std::size_t at) {
  // The length covers header and elements: two bigints take 20 bytes of header and 2 * (4 + 8) of
  // elements, 44 in all.
  values_.push_back(Value{arrayType, false, {}, at, static_cast<int>(owned_.size() - at)});
  return *this;
}

void Params::appendBits(std::uint64_t bits, int length) {
  // Highest byte first, whatever the host's own order: 258 in 4 bytes is appended as 0, 0, 1, 2.
  for (int i = length - 1; i >= 0; --i) owned_.push_back(static_cast<char>(bits >> (8 * i)));
}

Params& Params::own(Oid type, std::uint64_t bits, int length) {
  std::size_t at = owned_.size();
  appendBits(bits, length);
  values_.push_back(Value{type, false, {}, at, length});
  return *this;
}

Params Params::Owned() const {
  Params copy = *this;
  for (Value& v : copy.values_) {
    // Numbers and arrays came along with the copied owned_, and appending after them leaves their
    // offsets true. Skipping values already copied lets Owned be called on its own result.
    if (v.null || v.copied || (v.type != kBytea && v.type != kText)) continue;
    v.ownedAt = copy.owned_.size();
    copy.owned_.append(v.borrowed);
    v.borrowed = {};
    v.copied = true;
  }
  return copy;
}

Params::Native Params::native() const {
  Native n;
  for (const Value& v : values_) {
    n.types.push_back(v.type);
    n.formats.push_back(1);
    n.lengths.push_back(v.length);
    if (v.null) {
      n.values.push_back(nullptr);
    } else if ((v.type == kBytea || v.type == kText) && !v.copied) {
      // A zero-length value must still be a non-null pointer.
      n.values.push_back(v.borrowed.data() ? v.borrowed.data() : "");
    } else {
      n.values.push_back(owned_.data() + v.ownedAt);
    }
  }
  return n;
}

}  // namespace accrual::pg
