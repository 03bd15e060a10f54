// One folder of the folder tree. A node reads its sub-folders when first asked and keeps them, unless
// the session's bTableViewChanged is set, which makes every node asked read them again. A node whose
// path is not a readable folder keeps the marker -1 instead of a list.
#pragma once

#include "mac/session.h"

#include <memory>
#include <string>
#include <vector>

namespace ferry::mac {

class OutlineViewNode : public std::enable_shared_from_this<OutlineViewNode> {
public:
    // initOutlineViewNode:parent:parentPath: (relativePath := the last component of `path`).
    OutlineViewNode(Session& session, const std::string& path, const std::shared_ptr<OutlineViewNode>& parent,
                    std::string parentPath);

    // The root node, made from applicationRootPath; made again whenever bTableViewChanged is true.
    static std::shared_ptr<OutlineViewNode> rootItem(Session& session);

    // parentPath + relativePath; a "/" is first appended to parentPath (and kept) when it lacks one.
    std::string fullPath();

    // The sub-folders (in directory order, hidden ones included); nullptr when the node holds the
    // marker -1.
    const std::vector<std::shared_ptr<OutlineViewNode>>* children();
    // -1 for the marker, else the number of sub-folders.
    int numberOfChildren();
    OutlineViewNode* childAtIndex(int i);

    const std::string& relativePath() const { return m_relativePath; }
    const std::string& parentPath() const { return m_parentPath; }
    std::shared_ptr<OutlineViewNode> parent() const { return m_parent.lock(); }
    // This node's position among its parent's children (0 for the root).
    int indexInParent() const { return m_indexInParent; }

private:
    enum class State { NotRead, Marker, Read };

    Session& m_session;
    std::string m_relativePath;
    std::weak_ptr<OutlineViewNode> m_parent;
    std::string m_parentPath;
    int m_indexInParent = 0;
    State m_state = State::NotRead;
    std::vector<std::shared_ptr<OutlineViewNode>> m_children;
};

} // namespace ferry::mac
