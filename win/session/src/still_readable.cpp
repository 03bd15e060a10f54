/*
 * Gathers items whose work succeeded while other names for them were kept, then shows the whole
 * list as one warning under a heading the caller supplies.
 */
#include "win/still_readable.h"

#include "app/other_names.h"
#include "win/messages.h"

namespace ferry::win {

void noteOtherNames(std::vector<StillReadable>& list, const std::string& path, const FileFacts& before,
                    const WorkOutcome& outcome, const std::string& root) {
    if (!outcome.ok() || !outcome.keptOtherNames)
        return;
    // A file that was missing before gets zero device and inode and no further detail.
    if (before.kind == FileKind::Missing)
        list.push_back({path, 0, 0, {}});
    else
        list.push_back(app::stillReadable(path, before.device, before.inode, root));
}

void tellStillReadable(UiPort& ui, std::u16string_view heading, const std::vector<StillReadable>& list) {
    // An empty list shows nothing.
    if (list.empty())
        return;
    tell(ui, std::u16string(heading) + app::describe(list, text::kOtherNamesAt, text::kOtherNamesElsewhere),
         MessageIcon::Warning);
}

} // namespace ferry::win
