// Files whose contents are still readable under other names (hard links) after one name was encrypted in
// place or deleted: the engine keeps the bytes that other names show and removes only that one name. The
// person is told which file, and where its other names are.
#pragma once

#include "app/other_names.h"
#include "win/file_work.h"
#include "win/ui_port.h"

#include <string>
#include <string_view>
#include <vector>

namespace ferry::win {

using app::StillReadable;

// Adds `path` to `list` when its outcome kept other names, with those names as found below `root`.
// `before`: the file as it was before the operation.
void noteOtherNames(std::vector<StillReadable>& list, const std::string& path, const FileFacts& before,
                    const WorkOutcome& outcome, const std::string& root);

// Tells the person about `list` (nothing when it is empty), under `heading`.
void tellStillReadable(UiPort& ui, std::u16string_view heading, const std::vector<StillReadable>& list);

} // namespace ferry::win
