// The policy as administrators write it: one "field = value" a line, "#" comments, "adminKey" in clear.
#pragma once

#include "policy/policy_block.h"

#include <string>

namespace ferry::cli {

// `block` with the fields the file names set; UsageError for a file that cannot be read, an unknown
// field or a value that does not fit.
ferry::policy::PolicyBlock policyFromFile(const std::string& file, ferry::policy::PolicyBlock block);

} // namespace ferry::cli
