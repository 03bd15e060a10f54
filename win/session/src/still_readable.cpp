#include "win/still_readable.h"

#include "platform/other_names.h"
#include "platform/text.h"
#include "win/messages.h"

#include <algorithm>

namespace ferry::win {

void noteOtherNames(std::vector<StillReadable>& list, const std::string& path, const FileFacts& before,
                    const WorkOutcome& outcome, const std::string& root) {
    if (!outcome.ok() || !outcome.keptOtherNames)
        return;
    StillReadable entry;
    entry.path = path;
    if (before.kind != FileKind::Missing && !root.empty())
        entry.otherNames = platform::namesOfFile(root, before.device, before.inode);
    entry.otherNames.erase(std::remove(entry.otherNames.begin(), entry.otherNames.end(), path),
                           entry.otherNames.end());
    list.push_back(std::move(entry));
}

void tellStillReadable(UiPort& ui, std::u16string_view heading, const std::vector<StillReadable>& list) {
    if (list.empty())
        return;
    std::u16string body(heading);
    for (const StillReadable& e : list) {
        body += u"\n\n" + ferry::text::fromUtf8(e.path);
        if (e.otherNames.empty()) {
            body += std::u16string(text::kOtherNamesElsewhere);
            continue;
        }
        body += text::kOtherNamesAt;
        for (std::size_t i = 0; i < e.otherNames.size(); ++i)
            body += (i == 0 ? u"" : u", ") + ferry::text::fromUtf8(e.otherNames[i]);
    }
    tell(ui, body, MessageIcon::Warning);
}

} // namespace ferry::win
