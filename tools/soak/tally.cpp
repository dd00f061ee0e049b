/*
 * Sums up requests counted by kind and status; totals are worked out from the maps on each call,
 * while failures keep a running count of their own.
 */
#include "tools/soak/tally.h"

#include <array>

namespace accrual::soak {

// A name left out still compiles and yields an empty string for the last kind, so a new Kind needs
// its name at the same position.
std::string_view KindName(Kind k) {
  // In the order of Kind.
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Kind::kCount)> kNames = {
      "valid order",    "poll known order", "poll unknown number",
      "bad JSON",       "empty body",       "wrong content type",
      "invalid number", "duplicate order",  "rule again",
      "invalid rule",   "no route",         "garbage bytes",
      "truncated head", "vanish mid-body",  "final check poll",
      "latency probe",
  };
  return kNames[static_cast<std::size_t>(k)];
}

void Tally::Fail(std::string what) {
  ++failures_;
  // Only the messages are capped: 25 failures leave failures_ at 25 with 20 examples.
  if (examples_.size() < kKeptExamples) examples_.push_back(std::move(what));
}

void Tally::Merge(const Tally& other) {
  for (std::size_t k = 0; k < counts_.size(); ++k)
    for (const auto& [status, n] : other.counts_[k]) counts_[k][status] += n;
  failures_ += other.failures_;
  // With 15 messages here and 10 in other, the first 5 are taken.
  for (const auto& e : other.examples_)
    if (examples_.size() < kKeptExamples) examples_.push_back(e);
}

uint64_t Tally::total() const {
  uint64_t n = 0;
  for (const auto& byStatus : counts_)
    for (const auto& [status, count] : byStatus) n += count;
  return n;
}

uint64_t Tally::mixTotal() const {
  uint64_t n = 0;
  // Relies on the enum's order: a mix kind placed after kVanish would go uncounted.
  for (std::size_t k = 0; k <= static_cast<std::size_t>(Kind::kVanish); ++k)
    for (const auto& [status, count] : counts_[k]) n += count;
  return n;
}

// Includes final polls and probes; kNoAnswer is 0, so unanswered requests don't count.
uint64_t Tally::serverErrors() const {
  uint64_t n = 0;
  for (const auto& byStatus : counts_)
    for (const auto& [status, count] : byStatus)
      if (status >= 500) n += count;
  return n;
}

}  // namespace accrual::soak
