#pragma once

#include <array>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/locks/mutex.h"

namespace accrual::orders::inmemory {

// Status is an order's status word in one byte.
enum class Status : std::uint8_t { Registered, Processing, Invalid, Processed };

// The word clients see for s ("REGISTERED", ...).
std::string_view StatusWord(Status s);

// OrderRecord is what the registry keeps for one order, in 24 bytes: the
// number inline when it fits (up to 19 bytes, which covers every number in the
// signed 64-bit range without a sign), else on the heap; the status and the
// accrual beside it. The number never changes once recorded; the status and
// the accrual are changed in place, under the owning table's lock.
class OrderRecord {
 public:
  static constexpr std::size_t kInlineNumber = 19;

  explicit OrderRecord(std::string_view number);
  OrderRecord(OrderRecord&& other) noexcept;
  OrderRecord& operator=(OrderRecord&& other) noexcept;
  OrderRecord(const OrderRecord&) = delete;
  OrderRecord& operator=(const OrderRecord&) = delete;
  ~OrderRecord();

  std::string_view Number() const;
  Status GetStatus() const { return static_cast<Status>(tag_ >> kStatusShift); }
  float Accrual() const { return accrual_; }

  // Changes what the record says about its order; the number stays.
  void Set(Status s, float accrual) const;

 private:
  static constexpr std::uint8_t kLengthMask = 0x1f;
  static constexpr std::uint8_t kOnHeap = kLengthMask;  // length above kInlineNumber
  static constexpr int kStatusShift = 5;

  bool onHeap() const { return (tag_ & kLengthMask) == kOnHeap; }
  void release();

  // The number's bytes, or a pointer to them followed by their length.
  char text_[kInlineNumber];
  mutable std::uint8_t tag_;  // low 5 bits: the inline length or kOnHeap; then the status
  mutable float accrual_ = 0;
};
static_assert(sizeof(OrderRecord) == 24);

// OrderTable is the set of order records, split into stripes by the hash of
// the number so that registrations, updates and look-ups of different orders
// rarely meet on one lock. Every operation touches one record under its
// stripe's lock, so readers see each record change whole, as with one lock.
class OrderTable {
 public:
  // Records number as REGISTERED; false, changing nothing, when it is known.
  bool Insert(std::string_view number);

  // Changes the record of a number already known; no effect otherwise.
  void Set(std::string_view number, Status s, float accrual);

  // A copy of the record under number, if any.
  std::optional<models::Accrual> Find(std::string_view number) const;

 private:
  static constexpr std::size_t kStripes = 64;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view number) const {
      return std::hash<std::string_view>{}(number);
    }
    std::size_t operator()(const OrderRecord& r) const { return (*this)(r.Number()); }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view number(std::string_view n) { return n; }
    static std::string_view number(const OrderRecord& r) { return r.Number(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return number(a) == number(b);
    }
  };

  // Own cache lines, so that stripes in use on different cores do not share one.
  struct alignas(64) Stripe {
    mutable locks::SharedMutex mu;
    boost::unordered_flat_set<OrderRecord, Hash, Equal> records GUARDED_BY(mu);
  };

  const Stripe& stripeOf(std::string_view number) const;
  Stripe& stripeOf(std::string_view number);

  std::array<Stripe, kStripes> stripes_;
};

}  // namespace accrual::orders::inmemory
