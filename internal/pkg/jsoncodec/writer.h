// Hand-written: the output rules here (HTML-safe escapes, shortest float digits laid out in plain
// notation up to 1e21) are met by no packaged JSON library.
#pragma once

#include <string>
#include <string_view>

namespace accrual::jsoncodec {

// What a quoted string escapes beyond what JSON itself requires.
enum class Escaping {
  // Also '<', '>' and '&' (as \u00xx), and U+2028 and U+2029, which some
  // JavaScript parsers take for line ends: safe to embed in HTML or a script.
  kHtmlSafe,
  // Nothing more: for text that people and log tools read as it is.
  kMinimal,
};

// Appends s as a JSON string: quote, backslash, newline, carriage return and
// tab get their short escapes; other bytes below 0x20 become \u00xx; each
// byte that is not part of well-formed UTF-8 becomes \ufffd, one for one, so
// that the damage stays countable. Everything else is copied as it is, DEL and
// '/' included, except what escaping adds.
void AppendQuoted(std::string& out, std::string_view s, Escaping escaping = Escaping::kHtmlSafe);

// Appends f with the fewest digits that read back as the same float: plain
// notation, or exponent notation (1e-7, 1e+21) for magnitudes below 1e-6 or
// from 1e21 up. Returns false, appending nothing, when f is not finite.
bool AppendFloat32(std::string& out, float f);

}  // namespace accrual::jsoncodec
