// Hand-written: the output rules here (HTML-safe escapes, shortest float digits laid out in plain
// notation up to 1e21) are met by no packaged JSON library.
#pragma once

#include <string>
#include <string_view>

namespace jsoncodec {

// Appends s as a JSON string safe to embed in HTML: quote, backslash and the
// usual control characters get their short escapes; other bytes below 0x20 and
// '<', '>', '&' become \u00xx; U+2028 and U+2029 are escaped, since some
// JavaScript parsers take them for line ends; each byte that is not part of
// well-formed UTF-8 becomes \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Appends f with the fewest digits that read back as the same float: plain
// notation, or exponent notation (1e-7, 1e+21) for magnitudes below 1e-6 or
// from 1e21 up. Returns false, appending nothing, when f is not finite.
bool AppendFloat32(std::string& out, float f);

}  // namespace jsoncodec
