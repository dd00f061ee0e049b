/*
 * Checks and decodes the binary values of a PGresult. Expect walks a whole answer and returns the
 * first mismatch as an error, while the typed accessors go through value(), which checks a single
 * cell and throws. Both take their type ids and widths from infoOf, so a new Column needs a case
 * there.
 */
#include "internal/pkg/pg/rows.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace accrual::pg {
namespace {

// Binary values arrive in network byte order.
std::uint64_t bigEndian(const char* p, int len) {
  std::uint64_t v = 0;
  // Bytes 01 02 give (1 << 8) | 2 = 258. The cast to unsigned char keeps a byte of 0x80 or above
  // from being sign-extended over the bits already gathered.
  for (int i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A column type's object id in the server's catalogue (fixed since the
// catalogue began), its name for errors, and its binary width, 0 when the
// width varies.
struct TypeInfo {
  Oid oid;
  const char* name;
  int width;
};

TypeInfo infoOf(Column c) {
  switch (c) {
    case Column::Smallint:
      return {21, "smallint", 2};
    case Column::Integer:
      return {23, "integer", 4};
    case Column::Bigint:
      return {20, "bigint", 8};
    case Column::Real:
      return {700, "real", 4};
    case Column::Bool:
      return {16, "boolean", 1};
    case Column::Bytea:
      return {17, "bytea", 0};
    case Column::Text:
      return {25, "text", 0};
  }
  return {0, "unknown", 0};
}

errs::Error columnError(int col, const std::string& what) {
  return errs::Error::New("column " + std::to_string(col + 1) + " of the answer " + what);
}

}  // namespace

errs::Error Rows::Expect(std::initializer_list<Column> columns) const {
  PGresult* res = res_.get();
  if (!res) return errs::Error::New("no answer to check");
  const int want = static_cast<int>(columns.size());
  if (PQnfields(res) != want) {
    return errs::Error::New("the answer has " + std::to_string(PQnfields(res)) + " columns, not " +
                            std::to_string(want));
  }
  // With no rows the loop over values is skipped, but each column's type and format are still
  // checked.
  const int rows = PQntuples(res);
  int col = 0;
  for (Column c : columns) {
    const TypeInfo info = infoOf(c);
    if (PQftype(res, col) != info.oid) {
      return columnError(col,
                         "is of type " + std::to_string(PQftype(res, col)) + ", not " + info.name);
    }
    if (PQfformat(res, col) != 1) return columnError(col, "is in text, not binary");
    for (int row = 0; row < rows; ++row) {
      // NULL is tested before the width, since libpq reports length 0 for it and the error would
      // then blame the width.
      if (PQgetisnull(res, row, col)) {
        return columnError(col, "is NULL in row " + std::to_string(row + 1));
      }
      if (info.width != 0 && PQgetlength(res, row, col) != info.width) {
        return columnError(col, "is " + std::to_string(PQgetlength(res, row, col)) +
                                    " bytes wide in row " + std::to_string(row + 1) + ", not " +
                                    std::to_string(info.width));
      }
    }
    ++col;
  }
  return {};
}

std::string_view Rows::value(int row, int col, std::initializer_list<Column> kinds) const {
  PGresult* res = res_.get();
  // Always throws, so the code after a call to it runs only for a cell that passed the check.
  auto wrong = [&](const std::string& what) {
    throw std::logic_error(columnError(col, what + " in row " + std::to_string(row + 1)).message());
  };
  if (!res || row < 0 || row >= PQntuples(res) || col < 0 || col >= PQnfields(res)) {
    wrong("is not there");
  }
  if (PQgetisnull(res, row, col)) wrong("is NULL");
  // The view points into the PGresult, so it must not outlive this Rows.
  const std::string_view v(PQgetvalue(res, row, col),
                           static_cast<std::size_t>(PQgetlength(res, row, col)));
  // Bytes passes no kinds and so skips the type, format and width checks: it returns a column of
  // any type as it arrived.
  if (kinds.size() == 0) return v;
  for (Column c : kinds) {
    const TypeInfo info = infoOf(c);
    if (PQftype(res, col) != info.oid) continue;
    if (PQfformat(res, col) != 1) wrong("is in text, not binary");
    if (info.width != 0 && static_cast<int>(v.size()) != info.width) {
      wrong("is " + std::to_string(v.size()) + " bytes wide, not " + std::to_string(info.width));
    }
    return v;
  }
  // Names only the first kind: Int on a text column reports type 25, "not bigint".
  wrong("is of type " + std::to_string(PQftype(res, col)) + ", not " + infoOf(*kinds.begin()).name);
  return {};
}

std::string_view Rows::Bytes(int row, int col) const { return value(row, col, {}); }

std::int64_t Rows::Int(int row, int col) const {
  std::string_view b = value(row, col, {Column::Bigint, Column::Integer, Column::Smallint});
  // The width picks the signed type to narrow to, which restores the sign: FF FE reads as 65534
  // and becomes -2 as int16.
  switch (b.size()) {
    case 2:
      return static_cast<std::int16_t>(bigEndian(b.data(), 2));
    case 4:
      return static_cast<std::int32_t>(bigEndian(b.data(), 4));
    default:
      return static_cast<std::int64_t>(bigEndian(b.data(), 8));
  }
}

float Rows::Real(int row, int col) const {
  std::string_view b = value(row, col, {Column::Real});
  // The bits are reinterpreted, not converted: 3F 80 00 00 becomes 1.0.
  return std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(b.data(), 4)));
}

// Index 0 exists because value() has already required a width of one byte.
bool Rows::Bool(int row, int col) const { return value(row, col, {Column::Bool})[0] != 0; }

}  // namespace accrual::pg
