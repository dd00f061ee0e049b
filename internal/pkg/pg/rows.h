#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "internal/pkg/errs/errs.h"

namespace accrual::pg {

// The types of the columns a statement is expected to return, as PostgreSQL
// names them, with the width of their binary form where it is fixed.
enum class Column { Smallint, Integer, Bigint, Real, Bool, Bytea, Text };

// Rows is the answer to one statement, owned: the rows it returned (none for a
// command) in PostgreSQL's binary format, so that bytea and real values come
// back exactly as stored. Accessors take a row and a column index, both in
// range, and read a value of their own kind only: a NULL, a value of another
// type or width throws std::logic_error naming the column. A caller reads an
// answer whose shape it knows (its own statement's), or checks it first with
// Expect; a throw is then the service's own mistake, and it is loud.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* res) : res_(res) {}

  int size() const { return res_ ? PQntuples(res_.get()) : 0; }
  bool empty() const { return size() == 0; }

  // Checks the shape of the answer against what the statement should return:
  // the number of columns and their types, the binary format, every value
  // present (no NULL) and of its type's width. The accessors below read
  // garbage from an answer of another shape, so a caller that reads what a
  // server may have changed (a column's type altered behind the service's
  // back) checks first; the error says which column was off.
  errs::Error Expect(std::initializer_list<Column> columns) const;

  // The value's bytes: a bytea's or a text's contents exactly.
  std::string_view Bytes(int row, int col) const;
  // A smallint, integer or bigint column.
  std::int64_t Int(int row, int col) const;
  // A real column, bit for bit.
  float Real(int row, int col) const;
  bool Bool(int row, int col) const;

  PGresult* native() const { return res_.get(); }

 private:
  // The value at row and col, which must be present and, unless kinds is
  // empty, of one of their types and as wide as that type's binary form.
  std::string_view value(int row, int col, std::initializer_list<Column> kinds) const;

  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> res_;
};

}  // namespace accrual::pg
