/*
 * Reads one rule's JSON into a working copy of the caller's Mechanic and moves it back only if the
 * reader reports no error; Valid is not called here.
 */
#include "internal/store/accruals/json.h"

#include <utility>

#include "internal/pkg/jsoncodec/reader.h"

namespace accrual::accruals {
namespace {

// Order matters: a key's position is the field number switched on below, so "reward" is 1, and a
// fourth key would land in default, overwriting RewardType.
constexpr std::string_view kMechanicKeys[] = {"match", "reward", "reward_type"};

}  // namespace

errs::Error DecodeMechanic(std::string_view body, Mechanic& out) {
  Mechanic m = out;
  jsoncodec::Reader r(body);
  jsoncodec::DecodeObject(r, kMechanicKeys, "mechanic record", [&](int field) {
    switch (field) {
      case 0:
        jsoncodec::DecodeString(r, m.Match, "match");
        break;
      case 1:
        jsoncodec::DecodeFloat32(r, m.Reward, "reward");
        break;
      default:
        jsoncodec::DecodeString(r, m.RewardType, "reward_type");
    }
  });
  r.Finish();
  errs::Error err = r.Result();
  if (err.ok()) out = std::move(m);
  return err;
}

}  // namespace accrual::accruals
