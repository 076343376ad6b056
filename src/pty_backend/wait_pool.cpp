/*
 * Builds the uncapped pool on first use and hands every caller the same instance.
 */
#include "pty_backend/wait_pool.h"

#include <chrono>
#include <limits>

namespace brinvel::pty_backend {

BlockingPool& wait_pool() {
  static BlockingPool* pool = new BlockingPool(std::numeric_limits<unsigned>::max(), std::chrono::seconds(60));
  return *pool;
}

}  // namespace brinvel::pty_backend
