/*
 * Finds the other names that each encrypted or deleted file still has below the drive's top, by
 * asking the platform for the names of its device and inode, and renders the list as one text for
 * the person.
 */
#include "app/other_names.h"

#include "platform/other_names.h"
#include "platform/text.h"

#include <algorithm>

namespace ferry::app {

StillReadable stillReadable(const std::string& path, std::uint64_t device, std::uint64_t inode,
                            const std::string& root) {
    std::vector<StillReadable> one{{path, device, inode, {}}};
    findOtherNames(one, root);
    return one.front();
}

void findOtherNames(std::vector<StillReadable>& list, const std::string& root) {
    // With no drive top nothing is searched, so each list of other names stays as given.
    if (root.empty())
        return;
    for (StillReadable& entry : list) {
        entry.otherNames = platform::namesOfFile(root, entry.device, entry.inode);
        // The search can list the entry's own name too, and only an exact string match of it is
        // removed.
        std::erase(entry.otherNames, entry.path);
    }
}

std::u16string describe(const std::vector<StillReadable>& list, std::u16string_view at,
                        std::u16string_view elsewhere) {
    std::u16string body;
    for (const StillReadable& e : list) {
        body += u"\n\n" + ferry::text::fromUtf8(e.path);
        if (e.otherNames.empty()) {
            body += elsewhere;
            continue;
        }
        body += at;
        for (std::size_t i = 0; i < e.otherNames.size(); ++i)
            body += (i == 0 ? u"" : u", ") + ferry::text::fromUtf8(e.otherNames[i]);
    }
    return body;
}

} // namespace ferry::app
