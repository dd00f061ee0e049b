#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/accrual/models/models.h"

namespace accrual::orders::postgres {

// An order's goods as one string of bytes, for keeping them in the database:
// per good, the description's length (4 bytes, little-endian), its bytes
// exactly as received, and the price's 32 bits. Nothing is lost, whatever
// the description holds.
std::string EncodeGoods(const std::vector<models::OrderGood>& goods);

// Reads what EncodeGoods wrote into goods; false, with goods holding what was
// readable, when bytes are cut short or malformed.
bool DecodeGoods(std::string_view bytes, std::vector<models::OrderGood>& goods);

}  // namespace accrual::orders::postgres
