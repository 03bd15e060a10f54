#include "platform/types.h"

#include <cstring>

namespace ferry {

void secureWipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0)
        return;
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
    // Keep the compiler from treating the stores as dead.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace ferry
