// The shared memory budget of the jobs in flight: a count of bytes under a
// mutex, with waiters woken whenever bytes are given back.
#include "common/budget.h"

void budget_take(MemoryBudget* budget, uint64_t bytes) {
  std::unique_lock<std::mutex> lock(budget->mutex);
  budget->released.wait(lock, [&] { return budget->used == 0 || budget->used + bytes <= budget->limit; });
  budget->used += bytes;
}

bool budget_try_take(MemoryBudget* budget, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(budget->mutex);
  if (budget->used + bytes > budget->limit) return false;
  budget->used += bytes;
  return true;
}

void budget_give(MemoryBudget* budget, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(budget->mutex);
    budget->used -= bytes;
  }
  budget->released.notify_all();
}
