/*
 * Splits the machine's parallelism into workers and blocking threads for each.
 */
#include "server/sizing.h"

namespace postern::server {

PoolShape pool_shape(std::optional<unsigned> parallelism) {
  if (!parallelism || *parallelism == 0) return fallback_pool_shape;
  // 8 gives 8 workers with 64 each; 1000 gives 512 workers, and 512 / 1000 = 0 is raised to 1.
  return PoolShape{std::min(*parallelism, max_workers), std::max(1u, blocking_threads_in_all / *parallelism)};
}

}  // namespace postern::server
