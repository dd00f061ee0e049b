#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace accrual::dbtest {

// A number that passes the check: base followed by its check digit.
std::string LuhnNumber(uint64_t base);

// Sample is an order whose accrual the rules of RegisterRules give exactly,
// and the answer a read of it must end with.
struct Sample {
  std::string number;
  std::string body;
  std::string final;  // the whole body of the final answer, newline included
};

// One of a few kinds of order (several rules, a fraction rounded up, no rule),
// chosen by base, numbered LuhnNumber(base).
Sample SampleOrder(uint64_t base);

// Options for a Service keeping its state in db.
e2e::ServiceOptions OnDatabase(const e2e::Database& db, bool waitReady = true);

// Registers the rules the samples are priced by; each must answer 200.
void RegisterRules(uint16_t port);

// Reads every number on port until none is pending (REGISTERED or
// PROCESSING) or limit has passed, and gives the last answer to each. A
// pending answer left at the limit fails the test. pendingAtFirst, when
// given, learns how many were pending at the first read.
std::map<std::string, e2e::Response> AwaitFinal(uint16_t port,
                                                const std::vector<std::string>& numbers,
                                                std::chrono::seconds limit,
                                                std::size_t* pendingAtFirst = nullptr);

// Every order of accepted (answered 202) ends within limit with its exact
// final answer. pendingAtFirst as for AwaitFinal.
void ExpectAllEndRight(uint16_t port, const std::map<std::string, Sample>& accepted,
                       std::chrono::seconds limit, std::size_t* pendingAtFirst = nullptr);

// Orders whose registration got no answer or a failure may have been kept
// after all (the commit went through, its acknowledgement did not): each is
// unknown (204) or, kept, ends with its exact final answer like any other.
void ExpectKeptOnesEndRight(uint16_t port, const std::map<std::string, Sample>& uncertain,
                            std::chrono::seconds limit);

// Checks an error answer whose message starts with prefix and goes on.
void ExpectErrorStartingWith(const e2e::Response& r, int status, const std::string& prefix);

}  // namespace accrual::dbtest
