// Hand-written: the output rules here (HTML-safe escapes, shortest float digits laid out in plain
// notation up to 1e21) are met by no packaged JSON library.
#include "internal/pkg/jsoncodec/writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "internal/pkg/jsoncodec/utf8.h"
#include "internal/pkg/text/hex.h"

namespace accrual::jsoncodec {

void AppendQuoted(std::string& out, std::string_view s, Escaping escaping) {
  const bool html = escaping == Escaping::kHtmlSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      int len = Utf8SeqLen(p + i, n - i);
      const char* escape = nullptr;
      if (len == 0) {
        escape = "\\ufffd";
        len = 1;
      } else if (html && len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
        escape = p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      }
      if (escape != nullptr) {
        out.append(s.data() + run, i - run);
        out.append(escape);
        run = i + static_cast<std::size_t>(len);
      }
      i += static_cast<std::size_t>(len);
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(text::kHexDigits[c >> 4]);
        out.push_back(text::kHexDigits[c & 15]);
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

bool AppendFloat32(std::string& out, float f) {
  if (!std::isfinite(f)) return false;
  // The shortest scientific form gives the fewest significant digits that read
  // back; the fixed form would instead give the fewest characters, which for
  // 123456792 is all nine digits rather than 123456790.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string_view exponent = sci.substr(e + 1);  // sign and at least two digits

  const float a = std::fabs(f);
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exponent[0]);
    std::string_view digits = exponent.substr(1);
    if (exponent[0] == '-' && digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return true;
  }

  if (mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[16];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  std::from_chars(exponent.data() + (exponent[0] == '+' ? 1 : 0), exponent.data() + exponent.size(),
                  exp);
  // The value is d.ddd times 10 to the power exp.
  const int n = static_cast<int>(nd);
  if (exp >= n - 1) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

}  // namespace accrual::jsoncodec
