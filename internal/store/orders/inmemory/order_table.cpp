/*
 * Keeps order records in a striped hash set, each number packed with its status into a compact
 * record. OrderTable hashes a number to its stripe and holds that stripe's lock while it inserts,
 * updates or reads there. Moving a record hands over its heap text and leaves the source empty, so
 * one record alone frees it.
 */
#include "internal/store/orders/inmemory/order_table.h"

#include <cstring>
#include <string>

namespace accrual::orders::inmemory {

std::string_view StatusWord(Status s) {
  switch (s) {
    case Status::Registered:
      return models::kStatusRegistered;
    case Status::Processing:
      return models::kStatusProcessing;
    case Status::Invalid:
      return models::kStatusInvalid;
    case Status::Processed:
      return models::kStatusProcessed;
  }
  return {};
}

OrderRecord::OrderRecord(std::string_view number) {
  if (number.size() <= kInlineNumber) {
    std::memcpy(text_, number.data(), number.size());
    tag_ = static_cast<std::uint8_t>(number.size());
  } else {
    // The pointer and the length share text_, taking 16 of its 19 bytes on a 64-bit platform. They
    // are copied bytewise because a char array guarantees them no alignment.
    char* heap = new char[number.size()];
    std::memcpy(heap, number.data(), number.size());
    std::size_t length = number.size();
    std::memcpy(text_, &heap, sizeof heap);
    std::memcpy(text_ + sizeof heap, &length, sizeof length);
    tag_ = kOnHeap;
  }
  // A new record is REGISTERED, the status numbered 0.
}

OrderRecord::OrderRecord(OrderRecord&& other) noexcept
    : tag_(other.tag_), accrual_(other.accrual_) {
  std::memcpy(text_, other.text_, sizeof text_);
  other.tag_ = 0;  // the heap text, if any, is ours now
}

OrderRecord& OrderRecord::operator=(OrderRecord&& other) noexcept {
  if (this != &other) {
    // Must come before text_ is overwritten, or the old heap pointer would be lost and its text
    // leaked.
    release();
    std::memcpy(text_, other.text_, sizeof text_);
    tag_ = other.tag_;
    accrual_ = other.accrual_;
    other.tag_ = 0;
  }
  return *this;
}

OrderRecord::~OrderRecord() { release(); }

void OrderRecord::release() {
  if (!onHeap()) return;
  char* heap;
  std::memcpy(&heap, text_, sizeof heap);
  delete[] heap;
  tag_ = 0;
}

std::string_view OrderRecord::Number() const {
  if (!onHeap()) return {text_, static_cast<std::size_t>(tag_ & kLengthMask)};
  const char* heap;
  std::size_t length;
  std::memcpy(&heap, text_, sizeof heap);
  std::memcpy(&length, text_ + sizeof heap, sizeof length);
  return {heap, length};
}

// Const because a set hands out const elements. The status and accrual enter neither the hash nor
// the equality, so changing them in place keeps the record findable.
void OrderRecord::Set(Status s, float accrual) const {
  // A 10-byte number turned Processed gives 10 | 3 << 5 = 106; masking 106 returns 10 and shifting
  // it returns 3.
  tag_ = static_cast<std::uint8_t>((tag_ & kLengthMask) | (static_cast<int>(s) << kStatusShift));
  accrual_ = accrual;
}

const OrderTable::Stripe& OrderTable::stripeOf(std::string_view number) const {
  // The low bits pick the stripe; the set inside mixes the whole hash again, so
  // records of one stripe still spread over its slots.
  return stripes_[Hash{}(number) % kStripes];
}

OrderTable::Stripe& OrderTable::stripeOf(std::string_view number) {
  return stripes_[Hash{}(number) % kStripes];
}

bool OrderTable::Insert(std::string_view number) {
  Stripe& s = stripeOf(number);
  locks::WriterLock lock(&s.mu);
  // For a known number, second is false and the existing record keeps its status and accrual.
  return s.records.emplace(number).second;
}

void OrderTable::Set(std::string_view number, Status status, float accrual) {
  Stripe& s = stripeOf(number);
  locks::WriterLock lock(&s.mu);
  auto it = s.records.find(number);
  if (it != s.records.end()) it->Set(status, accrual);
}

std::optional<models::Accrual> OrderTable::Find(std::string_view number) const {
  const Stripe& s = stripeOf(number);
  Status status;
  float accrual;
  {
    // Held only for the copy; the texts are made after.
    locks::ReaderLock lock(&s.mu);
    auto it = s.records.find(number);
    if (it == s.records.end()) return std::nullopt;
    status = it->GetStatus();
    accrual = it->Accrual();
  }
  return models::Accrual{std::string(number), std::string(StatusWord(status)), accrual};
}

}  // namespace accrual::orders::inmemory
