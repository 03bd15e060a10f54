#include "platform/types.h"

#include <cstring>

namespace ferry {

void secureWipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0)
        return;
#ifdef _WIN32
    // Writes through a volatile pointer are never dropped as dead stores.
    volatile auto* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = 0;
#else
    // explicit_bzero is memset that the optimiser may not drop as a dead store.
    ::explicit_bzero(p, n);
#endif
}

} // namespace ferry
