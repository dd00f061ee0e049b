/*
 * Spreads records by a hash of the order number over shards with a mutex each, so Find and Keep
 * block only callers on the same shard.
 */
#include "internal/store/orders/postgres/final_cache.h"

#include <functional>

namespace accrual::orders::postgres {

FinalCache::Shard& FinalCache::shardOf(std::string_view number) const {
  return shards_[std::hash<std::string_view>{}(number) % kShards];
}

std::optional<models::Accrual> FinalCache::Find(std::string_view number) const {
  Shard& s = shardOf(number);
  locks::MutexLock lock(&s.mu);
  auto it = s.records.find(std::string(number));
  if (it == s.records.end()) return std::nullopt;
  // Copied before the lock is released, as a later Keep may clear the map.
  return it->second;
}

void FinalCache::Keep(const models::Accrual& acc) {
  if (acc.Status != models::kStatusInvalid && acc.Status != models::kStatusProcessed) return;
  Shard& s = shardOf(acc.Order);
  locks::MutexLock lock(&s.mu);
  // Tested before inserting, so a shard never exceeds 16384 records; at that size even a number
  // already held empties it first.
  if (s.records.size() >= kPerShard) s.records.clear();
  s.records.insert_or_assign(acc.Order, acc);
}

}  // namespace accrual::orders::postgres
