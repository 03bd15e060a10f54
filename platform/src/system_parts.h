// The system's own implementations of the platform's replaceable parts, which the shared code hands out
// until a test replaces them.
#pragma once

#include "platform/event_log.h"
#include "platform/system_info.h"

#include <memory>

namespace ferry::platform::detail {

std::shared_ptr<IEventLog> systemEventLog();
std::shared_ptr<SystemInfo> systemSystemInfo();

} // namespace ferry::platform::detail
