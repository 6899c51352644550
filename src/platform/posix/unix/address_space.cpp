/*
 * Reads the soft RLIMIT_AS; a failed query counts as unlimited.
 */
#include "address_space.h"

#include <sys/resource.h>

bool AddressSpaceLimited() {
  struct rlimit space;
  return getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
}
