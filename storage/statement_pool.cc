#include "storage/statement_pool.h"

#include <utility>

namespace ZVT::ZvtStorage {

Statement StatementPool::take(Database& db) {
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    if (!kept_.empty()) {
      Statement statement(std::move(kept_.back()));
      kept_.pop_back();
      lock.unlock();
      statement.restartTiming();
      return statement;
    }
  }
  return db.prepare(sql_);
}

void StatementPool::give(Statement&& statement) {
  // The reset ends the statement's read or write; a statement left stepping
  // would hold its snapshot open and keep checkpoints from finishing.
  statement.reset();
  if (!statement.isOk()) return;
  Statement kept(std::move(statement));
  TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
  if (kept_.size() < capacity_) kept_.push_back(std::move(kept));
}

void StatementPool::clear() {
  std::vector<Statement> gone;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(mutex_);
    gone.swap(kept_);
  }
  // Time on the shelf is no part of a use: finalised from here, a statement
  // measures nothing as slow.
  for (Statement& statement : gone) {
    statement.restartTiming();
    statement.finalize();
  }
}

StatementPool::~StatementPool() { clear(); }

}  // namespace ZVT::ZvtStorage
