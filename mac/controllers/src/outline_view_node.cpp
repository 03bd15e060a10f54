/*
 * Builds the folder tree behind the outline. Each node stores its parent's path and its own last
 * path component, and reads its subfolders from disk on first request. Children stay cached until
 * the session's bTableViewChanged flag is set; then the next request rebuilds them, and rootItem
 * rebuilds the root the same way. A node whose path is not a folder becomes a marker with no child
 * list.
 */
#include "mac/outline_view_node.h"

#include "mac/path_text.h"

#include <filesystem>
#include <sys/stat.h>

namespace ferry::mac {

namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

OutlineViewNode::OutlineViewNode(Session& session, const std::string& path,
                                 const std::shared_ptr<OutlineViewNode>& parent, std::string parentPath)
    : m_session(session), m_relativePath(lastPathComponent(path)), m_parent(parent),
      m_parentPath(std::move(parentPath)) {}

std::shared_ptr<OutlineViewNode> OutlineViewNode::rootItem(Session& session) {
    // The root is shared through the session and made anew when missing or while a reload is
    // running.
    if (!session.rootNode || session.bTableViewChanged) {
        const std::string& root = session.applicationRootPath;
        session.rootNode =
            std::make_shared<OutlineViewNode>(session, root, nullptr, deletingLastPathComponent(root));
    }
    return session.rootNode;
}

std::string OutlineViewNode::fullPath() {
    // This guarantees a separator between the parent path and the name. It changes the stored
    // parent path, which is why fullPath is not const.
    if (m_parentPath.empty() || m_parentPath.back() != '/')
        m_parentPath.push_back('/');
    if (m_relativePath == "/") // the root of the file system is its own full path
        return "/";
    return m_parentPath + m_relativePath;
}

const std::vector<std::shared_ptr<OutlineViewNode>>* OutlineViewNode::children() {
    // A node already read or marked answers from its cache unless a reload is running.
    if (m_state != State::NotRead && !m_session.bTableViewChanged)
        return m_state == State::Marker ? nullptr : &m_children;
    const std::string path = fullPath();
    if (!isFolder(path)) {
        m_children.clear();
        m_state = State::Marker;
        return nullptr;
    }
    std::vector<std::shared_ptr<OutlineViewNode>> found;
    const std::string childParent = withTrailingSlash(path);
    std::error_code ec;
    // Entries come in the order the directory iterator yields them. A listing error ends the loop
    // and keeps the folders found so far. Only subfolders become children, and each records its
    // index.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isFolder(childParent + name))
            continue;
        // shared_from_this requires this node to be owned by a shared_ptr, as rootItem and this
        // loop ensure.
        auto child = std::make_shared<OutlineViewNode>(m_session, name, shared_from_this(), childParent);
        child->m_indexInParent = static_cast<int>(found.size());
        found.push_back(std::move(child));
    }
    m_children = std::move(found);
    m_state = State::Read;
    return &m_children;
}

int OutlineViewNode::numberOfChildren() {
    const auto* list = children();
    // -1 marks a node that is not a folder, distinct from an empty folder's 0.
    return list == nullptr ? -1 : static_cast<int>(list->size());
}

OutlineViewNode* OutlineViewNode::childAtIndex(int i) {
    const auto* list = children();
    if (list == nullptr || i < 0 || i >= static_cast<int>(list->size()))
        return nullptr;
    return (*list)[static_cast<std::size_t>(i)].get();
}

} // namespace ferry::mac
