#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/metrics/metrics.h"

namespace accrual::admin {

using Label = std::pair<std::string_view, std::string_view>;

// Exposition writes metrics in the Prometheus text format, version 0.0.4:
// each family's HELP and TYPE lines, then its samples, label values escaped.
// Samples of a family must follow its Family line without another between.
class Exposition {
 public:
  // The Content-Type of a scrape.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  explicit Exposition(std::string& out) : out_(out) {}

  // Starts a family: type is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // The samples of histogram name, whose Family line came before: a bucket
  // per bound and +Inf, then the sum and the count.
  void Histogram(std::string_view name, const metrics::Histogram::Snapshot& h);

 private:
  void head(std::string_view name, std::initializer_list<Label> labels);
  std::string& out_;
};

}  // namespace accrual::admin
