// The SystemInfo in use: the system's own unless a test replaced it.
#include "platform/system_info.h"

#include "process_wide.h"
#include "system_parts.h"

namespace ferry::platform {

namespace {

detail::ProcessWide<SystemInfo>& current() {
    static auto* c = new detail::ProcessWide<SystemInfo>(detail::systemSystemInfo);
    return *c;
}

} // namespace

SystemInfo& systemInfo() {
    if (SystemInfo* p = current().fast())
        return *p;
    return *current().get();
}

void setSystemInfo(std::shared_ptr<SystemInfo> info) {
    current().set(std::move(info));
}

} // namespace ferry::platform
