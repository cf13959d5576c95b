// Prepared statements of one SQL text kept between uses on one connection:
// preparing costs more than a small read or write itself. A statement is
// used by one caller at a time; a caller that finds none prepares another.
#pragma once

#include <string>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "storage/database.h"
#include "storage/statement.h"

namespace ZVT::ZvtStorage {

class StatementPool {
 public:
  StatementPool(std::string sql, size_t capacity) : sql_(std::move(sql)), capacity_(capacity) {}
  ~StatementPool();
  StatementPool(const StatementPool&) = delete;
  StatementPool& operator=(const StatementPool&) = delete;

  const std::string& sql() const { return sql_; }

  // A kept statement, or a fresh one prepared on `db` (test isOk()).
  Statement take(Database& db);
  // Resets the statement and keeps it when it is sound and there is room;
  // otherwise it is finalised. Call before the connection closes.
  void give(Statement&& statement);
  // Finalises every kept statement.
  void clear();

 private:
  const std::string sql_;
  const size_t capacity_;
  TVQ::Mutex mutex_{"ZvtStorageStatementPool"};
  std::vector<Statement> kept_;
};

}  // namespace ZVT::ZvtStorage
