// Drives the in-memory rule store with registrations and look-ups decoded from
// the input, and checks every answer against a plain scan of all registered
// match texts: a rule found is a registered one whose text occurs in the
// description, and none is found only when no registered text occurs there.
//
// Each operation starts with a byte whose low two bits choose it:
//   0: register a short text (up to 16 bytes, mostly from a four-letter alphabet);
//   1: register a text around and past the 256-byte limit of the index, built by
//      repeating a short piece and changing one byte, so texts share long prefixes;
//   2: look up a registered text with bytes around it, sometimes cut by a byte;
//   3: look up a short free text.
// Registrations come in numbers that fill several index levels and make the
// store rebuild them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/check.h"
#include "internal/pkg/context/context.h"
#include "internal/store/accruals/errors.h"
#include "internal/store/accruals/inmemory/store.h"
#include "internal/store/accruals/models.h"
#include "internal/store/accruals/store.h"

namespace accrual {
namespace {

// Reads the input as a stream of bytes; zeros once it is used up.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }

  // A letter of a small alphabet, so that texts overlap often; now and then
  // any byte at all.
  char Letter() {
    std::uint8_t b = Next();
    return b >= 0xF0 ? static_cast<char>(Next()) : "abcd"[b % 4];
  }
  std::string Text(std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s.push_back(Letter());
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr std::size_t kMaxOperations = 4000;

class Model {
 public:
  Model() : store_(accruals::inmemory::NewStore()) {}

  void Register(const std::string& match) {
    auto m = std::make_shared<accruals::Mechanic>(accruals::Mechanic{match, 1, "pt"});
    errs::Error err = store_->RegisterMechanic(ctx_, m);
    const bool known = rules_.count(match) > 0;
    if (match.empty()) {
      FUZZ_CHECK(!err.ok() && !err.Is(accruals::ErrDuplicate), "an empty match was accepted");
    } else if (known) {
      FUZZ_CHECK(err.Is(accruals::ErrDuplicate), "a repeated match was not refused as one");
    } else {
      FUZZ_CHECK(err.ok(), "a new rule was refused: " + err.message());
      rules_.emplace(match, m);
      texts_.push_back(match);
    }
  }

  void Lookup(std::string_view description) {
    auto found = store_->MatchMechanic(ctx_, description);
    FUZZ_CHECK(found.err.ok(), "a look-up failed: " + found.err.message());
    if (found.value) {
      auto it = rules_.find(found.value->Match);
      FUZZ_CHECK(it != rules_.end() && it->second.get() == found.value.get(),
                 "the rule found is not one registered");
      FUZZ_CHECK(description.find(found.value->Match) != std::string_view::npos,
                 "the rule found does not occur in the description");
      return;
    }
    for (const std::string& t : texts_) {
      FUZZ_CHECK(description.find(t) == std::string_view::npos,
                 "no rule found although this one occurs: " + t.substr(0, 80));
    }
  }

  const std::vector<std::string>& texts() const { return texts_; }

 private:
  context::Context ctx_;
  std::shared_ptr<accruals::Store> store_;
  std::map<std::string, std::shared_ptr<const accruals::Mechanic>> rules_;
  std::vector<std::string> texts_;  // in registration order
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Model model;
  for (std::size_t op = 0; op < kMaxOperations && !in.empty(); ++op) {
    const std::uint8_t code = in.Next();
    switch (code & 3) {
      case 0:
        model.Register(in.Text(code >> 4));
        break;
      case 1: {
        std::size_t length = 240 + in.Next() % 48;  // 240 to 287: either side of 256
        std::string piece = in.Text(1 + in.Next() % 6);
        std::string text;
        while (text.size() < length) text += piece;
        text.resize(length);
        text[in.Next() % length] = in.Letter();
        model.Register(text);
        break;
      }
      case 2: {
        if (model.texts().empty()) break;
        std::string text = model.texts()[in.Next() % model.texts().size()];
        const std::uint8_t how = in.Next();
        if (how & 1) text.pop_back();
        if ((how & 2) && !text.empty()) text.erase(0, 1);
        model.Lookup(in.Text(how >> 5) + text + in.Text((how >> 2) & 7));
        break;
      }
      default:
        model.Lookup(in.Text(code >> 2));
    }
  }
  return 0;
}

}  // namespace accrual
