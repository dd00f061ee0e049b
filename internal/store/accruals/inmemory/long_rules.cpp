/*
 * Files long match texts under a hash of their first kAnchor bytes and finds them by sliding a
 * window of that width over a text. The rolled hash must equal the one Add computed for the same
 * bytes, so base_ stays fixed after construction. A hash hit only nominates rules; comparing bytes
 * decides.
 */
#include "internal/store/accruals/inmemory/long_rules.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace inmemory {
namespace {

// Arithmetic modulo the prime 2^61 - 1.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  // 2^61 is 1 modulo kPrime, so the high bits fold onto the low ones; with both factors below
  // kPrime, one subtraction then suffices.
  std::uint64_t r = static_cast<std::uint64_t>(p & kPrime) + static_cast<std::uint64_t>(p >> 61);
  return r >= kPrime ? r - kPrime : r;
}

std::uint64_t addMod(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r >= kPrime ? r - kPrime : r;
}

}  // namespace

LongRules::LongRules() : filter_(kFilterMask + 1) {
  std::random_device random;
  std::uint64_t seed = (std::uint64_t{random()} << 32) ^ random();
  base_ = 256 + seed % (kPrime - 512);
  topPower_ = 1;
  for (std::size_t i = 1; i < kAnchor; ++i) topPower_ = mulMod(topPower_, base_);
}

std::uint64_t LongRules::hash(std::string_view anchor) const {
  std::uint64_t h = 0;
  for (unsigned char c : anchor) h = addMod(mulMod(h, base_), c);
  return h;
}

void LongRules::Add(std::shared_ptr<const accruals::Mechanic> m) {
  std::uint64_t h = hash(std::string_view(m->Match).substr(0, kAnchor));
  // Bits 6 to 15 pick the word, the low six the bit: h = 130 sets bit 2 of word 2.
  filter_[(h >> 6) & kFilterMask] |= std::uint64_t{1} << (h & 63);
  auto& rules = byAnchor_[h];
  auto longer = std::upper_bound(
      rules.begin(), rules.end(), m->Match.size(),
      [](std::size_t size, const auto& rule) { return size < rule->Match.size(); });
  rules.insert(longer, std::move(m));
}

std::shared_ptr<const accruals::Mechanic> LongRules::Find(std::string_view text) const {
  if (byAnchor_.empty() || text.size() <= kAnchor) return nullptr;
  std::uint64_t h = hash(text.substr(0, kAnchor));
  for (std::size_t at = 0;; ++at) {
    if (mayHold(h)) {
      if (auto it = byAnchor_.find(h); it != byAnchor_.end()) {
        const std::size_t room = text.size() - at;
        for (const auto& rule : it->second) {
          // Later rules are at least as long, so none fits either; this also keeps memcmp inside
          // text.
          if (rule->Match.size() > room) break;
          if (std::memcmp(text.data() + at, rule->Match.data(), rule->Match.size()) == 0) {
            return rule;
          }
        }
      }
    }
    if (at + kAnchor >= text.size()) return nullptr;
    // Slide the window one byte: drop text[at], take in text[at + kAnchor].
    const auto out = static_cast<unsigned char>(text[at]);
    const auto in = static_cast<unsigned char>(text[at + kAnchor]);
    // Adding kPrime minus the outgoing term subtracts it without unsigned wrap; for a zero byte
    // addMod receives kPrime itself and still returns h.
    h = addMod(mulMod(addMod(h, kPrime - mulMod(out, topPower_)), base_), in);
  }
}

}  // namespace inmemory
