#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/accrual/models/models.h"
#include "internal/pkg/errs/errs.h"

namespace accrual::models {

// Which goods decoding keeps.
enum class GoodsKept {
  All,
  // Only goods a rule can match: no rule matches an empty description, so
  // such a good earns nothing, and an order of a few million {} costs nothing
  // while it waits for the calculator.
  Matchable,
};

// Decodes a request body holding one order into out (fields absent from the
// body keep their values). Each "goods" array replaces the goods; a null
// element of it is a good with no description and price 0. out is changed
// only on success. The error's message is the decoder's reason.
errs::Error DecodeOrder(std::string_view body, Order& out, GoodsKept kept = GoodsKept::All);

// The JSON line sent to clients for a, newline included; none when a's accrual
// is not finite.
std::optional<std::string> EncodeAccrual(const Accrual& a);

}  // namespace accrual::models
