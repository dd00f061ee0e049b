#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace accrual::pg {

// Params are the values of one statement's $1, $2, ..., in order, sent in
// binary so that no value is parsed or re-encoded on the way: bytes stay bytes
// (U+0000 and invalid UTF-8 included) and a real keeps every bit. Views given
// to Bytes and Text are borrowed and must outlive the statement.
class Params {
 public:
  Params& Bytes(std::string_view v);  // bytea
  Params& Text(std::string_view v);   // text: valid UTF-8 without U+0000 only
  Params& Int(std::int64_t v);        // bigint
  Params& Real(float v);              // real
  Params& Null();                     // NULL of whatever type the statement wants
  // One-dimensional arrays, copied: a statement of fixed text takes any
  // number of rows through them (unnest), parsed and planned as one.
  Params& BytesArray(std::span<const std::string_view> v);  // bytea[]
  Params& TextArray(std::span<const std::string_view> v);   // text[]
  Params& IntArray(std::span<const std::int64_t> v);        // bigint[]
  Params& RealArray(std::span<const float> v);              // real[]

  int size() const { return static_cast<int>(values_.size()); }

  // A copy that owns every value, borrowed ones included: for a statement
  // kept past the life of what its views point into.
  Params Owned() const;

  // The arrays PQexecParams takes, valid while this object is unchanged.
  struct Native {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };
  Native native() const;

 private:
  struct Value {
    Oid type = 0;
    bool null = false;
    std::string_view borrowed;
    std::size_t ownedAt = 0;  // offset in owned_ when borrowed is unused
    int length = 0;
    bool copied = false;  // a text or bytes value Owned copied into owned_
  };
  Params& own(Oid type, std::uint64_t bits, int length);
  // Starts an array of count elements of elementType in owned_; the caller
  // appends each element's length and bytes, then calls endArray.
  std::size_t beginArray(Oid elementType, std::size_t count);
  // An array of texts or byte strings, each element's bytes as given.
  Params& stringArray(Oid elementType, Oid arrayType, std::span<const std::string_view> v);
  Params& endArray(Oid arrayType, std::size_t at);
  void appendBits(std::uint64_t bits, int length);

  std::vector<Value> values_;
  std::string owned_;  // numbers in network byte order, back to back
};

}  // namespace accrual::pg
