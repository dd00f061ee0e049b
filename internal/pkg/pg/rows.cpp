#include "internal/pkg/pg/rows.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace pg {
namespace {

// Binary values arrive in network byte order.
std::uint64_t bigEndian(const char* p, int len) {
  std::uint64_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

std::string_view Rows::Bytes(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col),
          static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
}

std::int64_t Rows::Int(int row, int col) const {
  std::string_view b = Bytes(row, col);
  switch (b.size()) {
    case 2:
      return static_cast<std::int16_t>(bigEndian(b.data(), 2));
    case 4:
      return static_cast<std::int32_t>(bigEndian(b.data(), 4));
    case 8:
      return static_cast<std::int64_t>(bigEndian(b.data(), 8));
    default:
      return 0;
  }
}

float Rows::Real(int row, int col) const {
  std::string_view b = Bytes(row, col);
  if (b.size() != 4) return 0;
  return std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(b.data(), 4)));
}

double Rows::Double(int row, int col) const {
  std::string_view b = Bytes(row, col);
  if (b.size() != 8) return 0;
  return std::bit_cast<double>(bigEndian(b.data(), 8));
}

bool Rows::Bool(int row, int col) const {
  std::string_view b = Bytes(row, col);
  return b.size() == 1 && b[0] != 0;
}

std::int64_t Rows::Affected() const {
  const char* text = res_ ? PQcmdTuples(res_.get()) : "";
  std::int64_t n = 0;
  std::from_chars(text, text + std::strlen(text), n);
  return n;
}

}  // namespace pg
