#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/locks/mutex.h"

namespace accrual::orders::postgres {

// FinalCache remembers records that reached a final status (INVALID or
// PROCESSED), which never change again, so that reading them twice asks the
// database once. Bounded: a full shard starts over. Safe for concurrent use.
class FinalCache {
 public:
  std::optional<models::Accrual> Find(std::string_view number) const;
  // Keeps acc when its status is final; ignores it otherwise.
  void Keep(const models::Accrual& acc);

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kPerShard = 1 << 14;
  struct Shard {
    mutable locks::Mutex mu;
    std::unordered_map<std::string, models::Accrual> records GUARDED_BY(mu);
  };
  Shard& shardOf(std::string_view number) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace accrual::orders::postgres
