// Hand-written: the decoding rules here, such as accepting unpaired surrogate escapes and
// case-insensitive keys, are met by no packaged JSON library.
#include "internal/pkg/jsoncodec/reader.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "internal/pkg/jsoncodec/utf8.h"
#include "internal/pkg/text/ascii.h"
#include "internal/pkg/text/hex.h"

namespace accrual::jsoncodec {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The offending byte as it appears in a message: 'x', '\n' or '\xff'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  // Control bytes and those from 0x7F up are written in hex. The unsigned parameter keeps c >> 4
  // within 0 to 15, where a signed char could give a negative index.
  return std::string{'\'', '\\', 'x', text::kHexDigits[c >> 4], text::kHexDigits[c & 15], '\''};
}

// Number text quoted in a message is cut short: a body may hold megabytes of
// digits.
std::string_view Shorten(std::string_view s, bool& cut) {
  constexpr std::size_t kMax = 64;
  cut = s.size() > kMax;
  return cut ? s.substr(0, kMax) : s;
}

// Whether number text (of the JSON grammar, not zero) has a magnitude of at
// least 1; enough to tell overflow from underflow once the parse has said the
// value is out of range.
bool AtLeastOne(std::string_view t) {
  // Works on digit positions alone, since the value itself does not fit a float. For 0.05e2, point
  // is 1, first_nonzero 2 and exp 2: the sum is 1 and the value, 5, is at least one. For 0.05e1
  // the sum is 0 and the value only 0.5.
  std::size_t i = 0;
  if (t[i] == '-') ++i;
  std::int64_t digits = 0;
  std::int64_t point = -1;  // digits before the decimal point
  std::int64_t first_nonzero = -1;
  for (; i < t.size() && (IsDigit(t[i]) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      point = digits;
      continue;
    }
    if (first_nonzero < 0 && t[i] != '0') first_nonzero = digits;
    ++digits;
  }
  if (point < 0) point = digits;
  if (first_nonzero < 0) return false;
  std::int64_t exp = 0;
  if (i < t.size()) {  // 'e' or 'E'
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Further digits are dropped once exp reaches 10^12, so a very long exponent cannot overflow
      // the integer.
      if (exp < 1'000'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // The value is 0.d... times 10 to the power (point - first_nonzero + exp).
  return point - first_nonzero + exp >= 1;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kInvalid:
      break;
  }
  return "invalid value";
}

// Keeps the first message, the one nearest the cause, and returns false in every case so that
// callers can fail and return in one statement.
bool Reader::Fail(std::string message) {
  if (syntax_.empty()) syntax_ = std::move(message);
  return false;
}

// Reads the byte at pos_, so pos_ must be on the offending byte and inside the text; callers test
// AtEnd first and report that case through FailEnd.
bool Reader::FailAt(std::string_view context) {
  std::string m = "invalid character ";
  m += QuoteChar(static_cast<unsigned char>(text_[pos_]));
  m += ' ';
  m += context;
  return Fail(std::move(m));
}

bool Reader::FailEnd() { return Fail("unexpected end of JSON input"); }

// The depth counts containers opened by EnterObject, EnterArray and Skip together. Whoever
// consumes the closing bracket must decrement it.
bool Reader::Push() {
  if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
  return true;
}

void Reader::SkipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Consumes only white space and leaves pos_ on the value's first byte, where the Read and Enter
// methods expect it. That byte alone decides the kind: "tru" is reported as a bool and fails only
// when it is read.
Kind Reader::Peek() {
  if (failed()) return Kind::kInvalid;
  SkipSpace();
  if (AtEnd()) {
    FailEnd();
    return Kind::kInvalid;
  }
  char c = text_[pos_];
  switch (c) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      if (c == '-' || IsDigit(c)) return Kind::kNumber;
      FailAt("looking for beginning of value");
      return Kind::kInvalid;
  }
}

bool Reader::ReadLiteral(std::string_view word) {
  // pos_ moves along with k, so a failure names the exact byte: "nul!" reports '!' and that 'l'
  // was expected.
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (AtEnd()) return FailEnd();
    if (text_[pos_] != word[k]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      return FailAt(context);
    }
  }
  return true;
}

bool Reader::ReadNull() { return !failed() && ReadLiteral("null"); }

bool Reader::ReadString(std::string& out) { return !failed() && ScanString(&out); }

// Expects pos_ on the '-' or digit that Peek saw; the first byte is read without an end check.
bool Reader::ReadNumber(std::string_view& text) {
  if (failed()) return false;
  const std::size_t start = pos_;
  if (text_[pos_] == '-') {
    ++pos_;
    if (AtEnd()) return FailEnd();
    if (!IsDigit(text_[pos_])) return FailAt("in numeric literal");
  }
  // A leading zero stands alone, as JSON demands: "012" yields "0", and the "12" left behind is
  // refused by whatever reads next.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }
  if (!AtEnd() && text_[pos_] == '.') {
    ++pos_;
    if (AtEnd()) return FailEnd();
    if (!IsDigit(text_[pos_])) return FailAt("after decimal point in numeric literal");
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }
  if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (AtEnd()) return FailEnd();
    if (!IsDigit(text_[pos_])) return FailAt("in exponent of numeric literal");
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
  }
  // The result is a slice of the input, not a copy, so it is usable only as long as the input text
  // is.
  text = text_.substr(start, pos_ - start);
  return true;
}

// Reads the string at pos_ (its opening quote), decoding it into out unless out
// is null, in which case it is only checked.
bool Reader::ScanString(std::string* out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  // The scan runs on i and moves pos_ only at the closing quote or onto a byte to be reported.
  // Plain bytes gather between run and i and are appended in one go. After a failure, out may hold
  // the part decoded so far.
  std::size_t i = pos_ + 1;
  std::size_t run = i;  // start of the bytes not yet copied
  if (out != nullptr) out->clear();

  // Reads the four hex digits at j into cp.
  auto hex4 = [&](std::size_t j, char32_t& cp) {
    cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (j + k >= n) return FailEnd();
      int v = text::HexValue(s[j + k]);
      if (v < 0) {
        pos_ = j + k;
        return FailAt("in \\u hexadecimal character escape");
      }
      cp = cp << 4 | static_cast<char32_t>(v);
    }
    return true;
  };

  for (;;) {
    if (i >= n) return FailEnd();
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (out != nullptr) out->append(s + run, i - run);
      pos_ = i + 1;
      return true;
    }
    if (c < 0x20) {
      pos_ = i;
      return FailAt("in string literal");
    }
    if (c == '\\') {
      if (out != nullptr) out->append(s + run, i - run);
      if (i + 1 >= n) return FailEnd();
      char e = s[i + 1];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          pos_ = i + 1;
          return FailAt("in string escape code");
      }
      if (e != 'u') {
        if (out != nullptr) out->push_back(plain);
        i += 2;
      } else {
        char32_t cp;
        if (!hex4(i + 2, cp)) return false;
        i += 6;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && s[i] == '\\' && s[i + 1] == 'u') {
          // A high surrogate pairs only with a low one straight after it; any
          // other escape there is left to be read on its own.
          char32_t low;
          if (!hex4(i + 2, low)) return false;
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        if (out != nullptr) AppendRune(*out, cp);
      }
      run = i;
      continue;
    }
    // Malformed UTF-8 is replaced, never refused, so a check without output can pass over these
    // bytes one at a time.
    if (c >= 0x80 && out != nullptr) {
      int len = Utf8SeqLen(reinterpret_cast<const unsigned char*>(s + i), n - i);
      if (len == 0) {
        // Only one byte is given up: the good bytes before it are flushed, and decoding resumes at
        // the very next byte, which may start a valid sequence.
        out->append(s + run, i - run);
        out->append(kReplacement);
        ++i;
        run = i;
      } else {
        i += static_cast<std::size_t>(len);
      }
      continue;
    }
    ++i;
  }
}

// Reads a key string at pos_ and the colon after it.
bool Reader::ReadKeyAndColon(std::string_view& key) {
  // A key of plain ASCII without escapes is returned as a slice of the input, with no copy. Any
  // other goes through ScanString into key_, which the next such key overwrites, even one met
  // inside Skip; use the key before reading on.
  const std::size_t n = text_.size();
  std::size_t i = pos_ + 1;
  bool plain = false;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      plain = true;
      break;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  if (plain) {
    key = text_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
  } else {
    if (!ScanString(&key_)) return false;
    key = key_;
  }
  SkipSpace();
  if (AtEnd()) return FailEnd();
  if (text_[pos_] != ':') return FailAt("after object key");
  ++pos_;
  return true;
}

// Takes the kind Peek has just returned. A container or invalid kind gives false without recording
// a message, so Skip deals with those before calling.
bool Reader::SkipScalar(Kind k) {
  switch (k) {
    case Kind::kNull:
      return ReadLiteral("null");
    case Kind::kBool:
      return ReadLiteral(text_[pos_] == 't' ? "true" : "false");
    case Kind::kNumber: {
      std::string_view ignored;
      return ReadNumber(ignored);
    }
    case Kind::kString:
      return ScanString(nullptr);
    default:
      return false;
  }
}

bool Reader::Skip() {
  if (failed()) return false;
  // One bit per container opened here, set for an object; the depth limit
  // bounds how many there can be, so no allocation and no recursion.
  std::uint64_t is_object[kMaxDepth / 64 + 1];
  // open counts only the containers opened by this call, unlike depth_, which includes those
  // around it. For {"a":[1,2]} it goes 1, 2, back to 1 at ']' and to 0 at '}', where the skipped
  // value is complete.
  int open = 0;
  auto set = [&](int level, bool obj) {
    std::uint64_t bit = std::uint64_t{1} << (level % 64);
    if (obj) {
      is_object[level / 64] |= bit;
    } else {
      is_object[level / 64] &= ~bit;
    }
  };
  auto get = [&](int level) { return (is_object[level / 64] >> (level % 64) & 1) != 0; };

  for (;;) {
    // Here a value starts.
    Kind k = Peek();
    if (k == Kind::kInvalid) return false;
    if (k == Kind::kObject || k == Kind::kArray) {
      const bool obj = k == Kind::kObject;
      ++pos_;
      // Must come before the bit is set: a refused Push keeps open from running past the end of
      // is_object.
      if (!Push()) return false;
      // The array starts uninitialised, and set changes one bit of a word while keeping the rest,
      // so each word is cleared when its first level is opened.
      if (open % 64 == 0) is_object[open / 64] = 0;
      set(open++, obj);
      SkipSpace();
      if (AtEnd()) return FailEnd();
      if (text_[pos_] != (obj ? '}' : ']')) {
        if (obj) {
          if (text_[pos_] != '"') return FailAt("looking for beginning of object key string");
          std::string_view key;
          if (!ReadKeyAndColon(key)) return false;
        }
        // The container is not empty, and any first key has been read, so the loop goes round to
        // read its first value.
        continue;
      }
      ++pos_;
      --depth_;
      --open;
    } else if (!SkipScalar(k)) {
      return false;
    }
    // Here a value has ended: close what ends with it, up to the next value.
    for (;;) {
      // The value Skip was called on has ended; what follows belongs to the caller, so not even
      // white space is consumed.
      if (open == 0) return true;
      SkipSpace();
      if (AtEnd()) return FailEnd();
      const bool obj = get(open - 1);
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        if (obj) {
          SkipSpace();
          if (AtEnd()) return FailEnd();
          if (text_[pos_] != '"') return FailAt("looking for beginning of object key string");
          std::string_view key;
          if (!ReadKeyAndColon(key)) return false;
        }
        // Leaves the closing loop for the outer one, whose Peek reads the next value and refuses a
        // bracket straight after a comma.
        break;
      }
      if (c != (obj ? '}' : ']')) {
        return FailAt(obj ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      --depth_;
      --open;
    }
  }
}

// Steps over the opening brace unchecked, so call it only after Peek has returned kObject. The
// caller then loops on NextMember, with first set to true before the first call.
bool Reader::EnterObject() {
  if (failed()) return false;
  ++pos_;
  return Push();
}

// False means either the end of the object or a failure; the recorded error tells them apart.
// After true, the caller must read or skip the member's value before calling again.
bool Reader::NextMember(bool& first, std::string_view& key) {
  if (failed()) return false;
  SkipSpace();
  if (AtEnd()) return FailEnd();
  const bool was_first = first;
  first = false;
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!was_first) {
    if (text_[pos_] != ',') return FailAt("after object key:value pair");
    ++pos_;
    SkipSpace();
    if (AtEnd()) return FailEnd();
  }
  // Also refuses a trailing comma: in {"a":1,} the brace is accepted as an end only before the
  // comma, so here it is an error.
  if (text_[pos_] != '"') return FailAt("looking for beginning of object key string");
  return ReadKeyAndColon(key);
}

bool Reader::EnterArray() {
  if (failed()) return false;
  ++pos_;
  return Push();
}

// Follows the protocol of NextMember, but stops in front of the element without looking at it. For
// [1,] it returns true after the comma, and the caller's Peek then reports the ']'.
bool Reader::NextElement(bool& first) {
  if (failed()) return false;
  SkipSpace();
  if (AtEnd()) return FailEnd();
  const bool was_first = first;
  first = false;
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!was_first) {
    if (text_[pos_] != ',') return FailAt("after array element");
    ++pos_;
  }
  return true;
}

// Call it after the top-level value: without it, text trailing a complete value would go
// unnoticed.
bool Reader::Finish() {
  if (failed()) return false;
  SkipSpace();
  if (!AtEnd()) return FailAt("after top-level value");
  return true;
}

// A wrong type does not stop the reading. Only the first one is kept, and the caller skips the
// value so that the rest of the text is still checked.
void Reader::Mismatch(Kind got, std::string_view target, std::string_view want) {
  if (!mismatch_.empty()) return;
  mismatch_ = "cannot unmarshal ";
  mismatch_ += KindName(got);
  mismatch_ += " into ";
  mismatch_ += target;
  mismatch_ += " of type ";
  mismatch_ += want;
}

void Reader::Overflow(std::string_view number, std::string_view name) {
  if (!mismatch_.empty()) return;
  bool cut;
  mismatch_ = "number ";
  mismatch_ += Shorten(number, cut);
  if (cut) mismatch_ += "...";
  mismatch_ += " overflows field ";
  mismatch_ += name;
  mismatch_ += " of type float32";
}

errs::Error Reader::Result() const {
  // A syntax error outranks a mismatch, even one found earlier in the text.
  if (!syntax_.empty()) return errs::Error::New(syntax_);
  if (!mismatch_.empty()) return errs::Error::New(mismatch_);
  return {};
}

int FieldIndex(std::string_view key, std::span<const std::string_view> keys) {
  // Exact matches are tried over all keys before case is ignored, so with keys "id" and "ID" the
  // key "ID" gives 1, not 0. Among keys that differ only in case, the first wins otherwise.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (text::EqualFoldAscii(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool ParseFloat32(std::string_view text, float& out) {
  float v = 0;
  // Expects text that ReadNumber accepted, so the only failure left is a value out of range: 1e39
  // returns false, while -1e-60 succeeds as negative zero.
  const std::errc ec = std::from_chars(text.data(), text.data() + text.size(), v).ec;
  if (ec == std::errc()) {
    out = v;
    return true;
  }
  // Out of range either way: past the largest float, or below half the
  // smallest one, which rounds to zero.
  if (AtLeastOne(text)) return false;
  out = text[0] == '-' ? -0.0f : 0.0f;
  return true;
}

void DecodeString(Reader& r, std::string& field, std::string_view name) {
  Kind k = r.Peek();
  switch (k) {
    case Kind::kString:
      r.ReadString(field);
      return;
    case Kind::kNull:
      // A null is consumed but leaves the field as it was.
      r.ReadNull();
      return;
    case Kind::kInvalid:
      return;
    default:
      r.Mismatch(k, std::string("field ").append(name), "string");
      // The value must still be consumed, or the caller's next step would start in the middle of
      // it. The field keeps its old value.
      r.Skip();
  }
}

void DecodeFloat32(Reader& r, float& field, std::string_view name) {
  Kind k = r.Peek();
  switch (k) {
    case Kind::kNumber: {
      std::string_view text;
      if (!r.ReadNumber(text)) return;
      float v;
      if (ParseFloat32(text, v)) {
        field = v;
      } else {
        // The number is already consumed, so reading goes on; the field is left alone and the
        // error surfaces in Result.
        r.Overflow(text, name);
      }
      return;
    }
    case Kind::kNull:
      r.ReadNull();
      return;
    case Kind::kInvalid:
      return;
    default:
      r.Mismatch(k, std::string("field ").append(name), "float32");
      r.Skip();
  }
}

}  // namespace accrual::jsoncodec
