#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace accrual::soak {

// Kind is what a request of the mix tries.
enum class Kind {
  kOrder,          // a fresh valid order: 202
  kPollKnown,      // GET of an order answered 202: 200 with its record
  kPollUnknown,    // GET of a number never submitted: 204
  kBadJson,        // a body that is no valid record: 400
  kEmptyBody,      // Content-Length 0: 400
  kWrongType,      // a content type other than application/json: 400
  kInvalidNumber,  // a number failing the check: 400
  kDuplicate,      // a number answered 202 before: 409
  kRuleAgain,      // a rule of the fixed set once more: 409
  kBadRule,        // a rule that fails validation: 400
  kNoRoute,        // a path or method without a route: 404 or 405
  kGarbage,        // bytes that are no request: 400, then the connection closes
  kTruncated,      // a head cut short, then our end closed: no answer
  kVanish,         // a body cut short, then the client is gone: no answer possible
  kFinalPoll,      // GET of an accepted order after the mix, until it is final
  kProbe,          // the latency probe's GETs
  kCount,
};

std::string_view KindName(Kind k);

// Status recorded when no answer is expected or none came.
constexpr int kNoAnswer = 0;

// Tally counts requests by kind and answer status and keeps the failed
// checks. Each thread fills its own; the main thread merges them after the
// threads have ended.
class Tally {
 public:
  void Count(Kind k, int status) { ++counts_[static_cast<std::size_t>(k)][status]; }
  // Records a failed check; the first few messages are kept for the report.
  void Fail(std::string what);
  void Merge(const Tally& other);

  uint64_t total() const;
  // Answers with a 5xx status.
  uint64_t serverErrors() const;
  uint64_t failures() const { return failures_; }
  const std::vector<std::string>& examples() const { return examples_; }
  // Requests of the kinds from kOrder to kVanish: the mix itself.
  uint64_t mixTotal() const;
  const std::map<int, uint64_t>& ByStatus(Kind k) const {
    return counts_[static_cast<std::size_t>(k)];
  }

 private:
  static constexpr std::size_t kKeptExamples = 20;
  std::array<std::map<int, uint64_t>, static_cast<std::size_t>(Kind::kCount)> counts_;
  uint64_t failures_ = 0;
  std::vector<std::string> examples_;
};

}  // namespace accrual::soak
