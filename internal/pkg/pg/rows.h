#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "internal/pkg/errs/errs.h"

namespace pg {

// The types of the columns a statement is expected to return, as PostgreSQL
// names them, with the width of their binary form where it is fixed.
enum class Column { Smallint, Integer, Bigint, Real, Bool, Bytea, Text };

// Rows is the answer to one statement, owned: the rows it returned (none for a
// command) in PostgreSQL's binary format, so that bytea and real values come
// back exactly as stored. Accessors take a row and a column index, both
// in range; reading a NULL gives an empty text or 0.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* res) : res_(res) {}

  int size() const { return res_ ? PQntuples(res_.get()) : 0; }
  bool empty() const { return size() == 0; }
  int columns() const { return res_ ? PQnfields(res_.get()) : 0; }

  // Checks the shape of the answer against what the statement should return:
  // the number of columns and their types, the binary format, every value
  // present (no NULL) and of its type's width. The accessors below read
  // garbage from an answer of another shape, so a caller that reads what a
  // server may have changed (a column's type altered behind the service's
  // back) checks first; the error says which column was off.
  errs::Error Expect(std::initializer_list<Column> columns) const;

  bool IsNull(int row, int col) const;
  // The value's bytes: a bytea's or a text's contents exactly.
  std::string_view Bytes(int row, int col) const;
  // A smallint, integer or bigint column.
  std::int64_t Int(int row, int col) const;
  // A real column, bit for bit.
  float Real(int row, int col) const;
  // A double precision column, bit for bit.
  double Double(int row, int col) const;
  bool Bool(int row, int col) const;

  // Rows changed by the command (INSERT, UPDATE, DELETE), 0 for others.
  std::int64_t Affected() const;

  PGresult* native() const { return res_.get(); }

 private:
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> res_;
};

}  // namespace pg
