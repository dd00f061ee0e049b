#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace accrual::models {

// Status words of an Accrual, in the order an order passes through them.
inline constexpr std::string_view kStatusRegistered = "REGISTERED";
inline constexpr std::string_view kStatusProcessing = "PROCESSING";
inline constexpr std::string_view kStatusInvalid = "INVALID";
inline constexpr std::string_view kStatusProcessed = "PROCESSED";

// OrderGood is one good of an order: rules are matched against its description.
struct OrderGood {
  std::string Description;
  float Price = 0;
};

// Order is a submitted order; its number is kept exactly as received.
struct Order {
  std::string Order;
  std::vector<OrderGood> Goods;
};

// Accrual is what the registry holds for an order number.
struct Accrual {
  std::string Order;
  std::string Status;
  float Accrual = 0;
};

}  // namespace accrual::models
