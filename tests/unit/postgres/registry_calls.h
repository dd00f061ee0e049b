#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>

#include "internal/store/orders/registry.h"

namespace accrual::pgtest {

// A registration made from the test's thread, on an io_context of its own.
inline errs::Error Register(orders::Registry& registry, models::Order o) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, registry.Register(std::move(o)), boost::asio::use_future);
  io.run();
  return done.get();
}

// A look-up made from the test's thread; a failed one fails the test.
inline std::optional<models::Accrual> Lookup(orders::Registry& registry,
                                             const std::string& number) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, registry.Lookup(number), boost::asio::use_future);
  io.run();
  auto found = done.get();
  EXPECT_TRUE(found.err.ok()) << found.err.message();
  return found.value;
}

}  // namespace accrual::pgtest
