/*
 * Exercises the in-memory order table through its three calls: Insert adds a number once, Set
 * changes the status and accrual of a number already there, and Find returns a record or nothing.
 * Each test builds its own table, so no state passes between them. Records are written in one pass
 * and read back in a later one, so a write that disturbed another number's record would show.
 */
#include "internal/store/orders/inmemory/order_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace accrual {
namespace {

using orders::inmemory::Status;

TEST(OrderTable, NumberIsRecordedOnceAsRegistered) {
  orders::inmemory::OrderTable t;
  EXPECT_TRUE(t.Insert("18"));
  EXPECT_FALSE(t.Insert("18"));
  EXPECT_TRUE(t.Insert("018"));  // the text as received is the key
  std::optional<models::Accrual> acc = t.Find("18");
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Order, "18");
  EXPECT_EQ(acc->Status, "REGISTERED");
  EXPECT_EQ(acc->Accrual, 0);
  EXPECT_FALSE(t.Find("26"));
}

TEST(OrderTable, NumbersOfEveryLengthKeepTheirRecords) {
  // Inline up to 19 bytes, on the heap past that; any bytes, zero included.
  const std::vector<std::string> numbers = {
      "",
      "0",
      std::string("1\0"
                  "8",
                  3),
      "1234567890123456789",
      "+1234567890123456789",
      std::string(300, '7'),
  };
  const Status statuses[] = {Status::Registered, Status::Processing, Status::Invalid,
                             Status::Processed};
  orders::inmemory::OrderTable t;
  for (const std::string& n : numbers) ASSERT_TRUE(t.Insert(n)) << n.size();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Six numbers share four statuses, so indices 4 and 5 start over at Registered and Processing;
    // the accrual still tells them apart, 4.25 and 5.25, both exact in a float.
    t.Set(numbers[i], statuses[i % 4], float(i) + 0.25f);
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::optional<models::Accrual> acc = t.Find(numbers[i]);
    ASSERT_TRUE(acc) << numbers[i].size();
    EXPECT_EQ(acc->Order, numbers[i]);
    EXPECT_EQ(acc->Status, orders::inmemory::StatusWord(statuses[i % 4]));
    EXPECT_EQ(acc->Accrual, float(i) + 0.25f);
  }
  // Near misses: 299 sevens differ from the stored 300 only in length, and "1" is what the number
  // with a zero byte would shrink to if read as a C string.
  EXPECT_FALSE(t.Find(std::string(299, '7')));
  EXPECT_FALSE(t.Find("1"));
}

TEST(OrderTable, RecordsSurviveTheTableGrowing) {
  // Enough orders for every stripe to grow several times, long numbers among
  // them, so that records are moved often.
  orders::inmemory::OrderTable t;
  auto number = [](int k) {
    // For k = 5 this gives 25 nines and a 5, 26 bytes and so on the heap; k = 6 stays "6", inline.
    return k % 5 == 0 ? std::string(25, '9') + std::to_string(k) : std::to_string(k);
  };
  const int n = 50'000;
  for (int k = 0; k < n; ++k) {
    ASSERT_TRUE(t.Insert(number(k)));
    // Set runs between inserts, so changed records must also survive later growth.
    if (k % 3 == 0) t.Set(number(k), Status::Processed, float(k));
  }
  for (int k = 0; k < n; ++k) {
    std::optional<models::Accrual> acc = t.Find(number(k));
    ASSERT_TRUE(acc) << k;
    EXPECT_EQ(acc->Status, k % 3 == 0 ? "PROCESSED" : "REGISTERED") << k;
    EXPECT_EQ(acc->Accrual, k % 3 == 0 ? float(k) : 0) << k;
  }
}

TEST(OrderTable, SettingAnUnknownNumberAddsNothing) {
  orders::inmemory::OrderTable t;
  t.Set("18", Status::Processed, 5);
  EXPECT_FALSE(t.Find("18"));
  EXPECT_TRUE(t.Insert("18"));
  // Still REGISTERED: the earlier Set left nothing for this Insert to pick up.
  EXPECT_EQ(t.Find("18")->Status, "REGISTERED");
}

}  // namespace
}  // namespace accrual
