/*
 * Appends metrics as text to a string the caller owns. Family writes the lines that introduce a
 * family, and each sample line is built from a name with its labels, a value and a line feed;
 * histograms go through the same sample calls. Metric names, types and label keys go out as given,
 * so callers must pass ones the format allows.
 */
#include "internal/admin/exposition.h"

#include <charconv>
#include <cmath>
#include <string>

namespace accrual::admin {

namespace {

// Escapes backslashes and line feeds, and double quotes too in a label value
// (help text keeps them).
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Ends with exactly one space, so the value can follow directly: "name " without labels,
// name{a="x",b="y"} and a space with two.
void Exposition::head(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() == 0) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_ += '"';
  }
  out_ += "} ";
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  head(name, labels);
  // Infinities and NaN are spelled out first because to_chars would write "inf" and "nan". A
  // finite value gets the shortest text that reads back as the same double, which fits in 32
  // bytes.
  if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else if (std::isnan(value)) {
    out_ += "NaN";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, ec == std::errc() ? end : buf);
  }
  out_ += '\n';
}

// The cumulative counts are written as they come, not summed here: bounds 0.1 and 0.5 with
// cumulative 3 and 5 and a count of 7 give buckets 3, 5 and, for +Inf, 7.
void Exposition::Histogram(std::string_view name, const metrics::Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    char le[32];
    auto [end, ec] = std::to_chars(le, le + sizeof le, h.bounds[i]);
    Sample(bucket, {{"le", std::string_view(le, ec == std::errc() ? end - le : 0)}},
           h.cumulative[i]);
  }
  Sample(bucket, {{"le", "+Inf"}}, h.count());
  Sample(std::string(name) + "_sum", {}, h.sum);
  Sample(std::string(name) + "_count", {}, h.count());
}

}  // namespace accrual::admin
