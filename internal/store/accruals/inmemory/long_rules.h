#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/store/accruals/models.h"

namespace inmemory {

// LongRules finds rules whose match texts are longer than kAnchor bytes. The
// multi-pattern index would hold a few tens of bytes per byte of such texts;
// here each rule costs its text and one table entry. Every text is found by its
// first kAnchor bytes, its anchor: one pass of a rolling hash over the text
// looked in meets every anchor that occurs there, and only the rules behind it
// are compared in full. Not safe for concurrent use: the owner's lock guards it.
class LongRules {
 public:
  static constexpr std::size_t kAnchor = 256;

  LongRules();

  // Adds m, whose Match is longer than kAnchor bytes.
  void Add(std::shared_ptr<const accruals::Mechanic> m);

  // A rule whose Match occurs in text, or null.
  std::shared_ptr<const accruals::Mechanic> Find(std::string_view text) const;

 private:
  std::uint64_t hash(std::string_view anchor) const;
  bool mayHold(std::uint64_t h) const { return filter_[(h >> 6) & kFilterMask] >> (h & 63) & 1; }

  static constexpr std::size_t kFilterMask = 1023;  // 64 Ki bits

  std::uint64_t base_;      // drawn at random, so texts cannot be made to collide in advance
  std::uint64_t topPower_;  // base_ to the power kAnchor - 1
  // Rules by the hash of their anchor, shortest first within each entry.
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<const accruals::Mechanic>>>
      byAnchor_;
  // A bit per anchor hash, to pass over most positions without a table probe.
  std::vector<std::uint64_t> filter_;
};

}  // namespace inmemory
