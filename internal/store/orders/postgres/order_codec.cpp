/*
 * Turns goods into length-prefixed records and back, both directions sharing one word format,
 * decoding from the front until nothing remains.
 */
#include "internal/store/orders/postgres/order_codec.h"

#include <bit>
#include <cstdint>

namespace accrual::orders::postgres {

namespace {

void putWord(std::string& out, std::uint32_t v) {
  // Shifting fixes the byte order whatever the host's: 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool takeWord(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // Without unsigned char, a byte from 0x80 up could sign-extend into the higher bits.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

}  // namespace

std::string EncodeGoods(const std::vector<models::OrderGood>& goods) {
  std::size_t size = 0;
  for (const auto& g : goods) size += 8 + g.Description.size();
  std::string out;
  out.reserve(size);
  for (const auto& g : goods) {
    putWord(out, static_cast<std::uint32_t>(g.Description.size()));
    out += g.Description;
    putWord(out, std::bit_cast<std::uint32_t>(g.Price));
  }
  return out;
}

bool DecodeGoods(std::string_view in, std::vector<models::OrderGood>& goods) {
  goods.clear();
  while (!in.empty()) {
    std::uint32_t length = 0, price = 0;
    // The length is checked first because substr would silently shorten the description.
    if (!takeWord(in, length) || in.size() < length) return false;
    models::OrderGood g;
    g.Description = std::string(in.substr(0, length));
    in.remove_prefix(length);
    if (!takeWord(in, price)) return false;
    g.Price = std::bit_cast<float>(price);
    // Added only once its price is read, so a cut record leaves no partial good.
    goods.push_back(std::move(g));
  }
  return true;
}

}  // namespace accrual::orders::postgres
