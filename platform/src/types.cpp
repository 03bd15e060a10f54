#include "platform/types.h"

#include <cstring>

namespace ferry {

void secureWipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0)
        return;
    // explicit_bzero is memset that the optimiser may not drop as a dead store.
    ::explicit_bzero(p, n);
}

} // namespace ferry
