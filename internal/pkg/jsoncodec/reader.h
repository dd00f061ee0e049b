// Hand-written: the decoding rules here, such as accepting unpaired surrogate escapes and
// case-insensitive keys, are met by no packaged JSON library.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/errs/errs.h"

namespace accrual::jsoncodec {

// Deepest nesting of arrays and objects a document may have.
inline constexpr int kMaxDepth = 10000;

// Kind is the JSON type of a value, told by its first byte.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

// The word for k used in messages ("number", "array", ...).
std::string_view KindName(Kind k);

// Reader walks one JSON document front to back without building a tree, so a
// record is decoded straight from the body. The first syntax error stops the
// walk and sticks; every later call then fails at once. A value of the wrong
// type for a field is not a syntax error: the caller reports it with Mismatch
// and skips the value, and only the first such report is kept.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value, after white space. kInvalid when no value can
  // start there (a syntax error is then recorded).
  Kind Peek();

  // Consume a value whose kind Peek has just given.
  bool ReadNull();
  // The decoded text replaces out.
  bool ReadString(std::string& out);
  // The number's text, checked against the strict grammar; it points into the
  // document.
  bool ReadNumber(std::string_view& text);
  // Any value, however deep, without recursion.
  bool Skip();

  // Objects: EnterObject consumes '{'; NextMember then gives each key in turn
  // (first must start true) with the reader placed on its value, and returns
  // false at the closing '}' or on error. The key may point into the document or
  // into the reader, and lives until the next call.
  bool EnterObject();
  bool NextMember(bool& first, std::string_view& key);

  // Arrays: EnterArray consumes '['; NextElement returns true with the reader
  // placed on the next element, false at the closing ']' or on error.
  bool EnterArray();
  bool NextElement(bool& first);

  // After the top-level value: only white space may follow.
  bool Finish();

  // Records that a value of kind got cannot go into target (such as
  // "field order") of type want, unless an earlier mismatch is recorded.
  void Mismatch(Kind got, std::string_view target, std::string_view want);
  // Records that number does not fit field name of type float32, likewise.
  void Overflow(std::string_view number, std::string_view name);

  bool failed() const { return !syntax_.empty(); }

  // Success, the syntax error, or else the first mismatch.
  errs::Error Result() const;

 private:
  void SkipSpace();
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool Fail(std::string message);
  bool FailAt(std::string_view context);
  bool FailEnd();
  bool Push();
  bool ReadLiteral(std::string_view word);
  bool ScanString(std::string* out);
  bool ReadKeyAndColon(std::string_view& key);
  bool SkipScalar(Kind k);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string syntax_;
  std::string mismatch_;
  std::string key_;
};

// The index of the field whose key is key: an exactly equal one first, else the
// first equal to it when ASCII letter case is ignored; -1 for none.
int FieldIndex(std::string_view key, std::span<const std::string_view> keys);

// Parses number text of the JSON grammar into the nearest 32-bit float, rounding
// once from the decimal text. Too small a magnitude gives zero of the same sign;
// too large a one gives false.
bool ParseFloat32(std::string_view text, float& out);

// Field decoders: a null leaves the field as it is, a value of another type is
// reported as a mismatch and skipped. name is the field's name in messages.
void DecodeString(Reader& r, std::string& field, std::string_view name);
void DecodeFloat32(Reader& r, float& field, std::string_view name);

// Decodes an object whose members go to on_field(index of keys); members with
// other keys are skipped. A null leaves everything as it is; another kind is a
// mismatch reported against target. Each field decoder is called once per
// member, so a repeated key is decoded again.
template <typename OnField>
void DecodeObject(Reader& r, std::span<const std::string_view> keys, std::string_view target,
                  OnField&& on_field) {
  Kind k = r.Peek();
  if (k == Kind::kInvalid) return;
  if (k == Kind::kNull) {
    r.ReadNull();
    return;
  }
  if (k != Kind::kObject) {
    r.Mismatch(k, target, "object");
    r.Skip();
    return;
  }
  if (!r.EnterObject()) return;
  bool first = true;
  std::string_view key;
  while (r.NextMember(first, key)) {
    int i = FieldIndex(key, keys);
    if (i < 0) {
      if (!r.Skip()) return;
    } else {
      on_field(i);
      if (r.failed()) return;
    }
  }
}

}  // namespace accrual::jsoncodec
