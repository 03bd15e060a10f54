/*
 * Adapts the outline controller's node tree to QAbstractItemModel. Each index stores a raw
 * mac::OutlineViewNode pointer. m_root, taken from the controller's rootItem(), is the model's
 * only top-level row, and children and child counts are asked of the controller on demand. indexOf
 * rebuilds an index for a node by walking parent links up to the root. reload swaps in a new root
 * inside a model reset, after which earlier indexes must not be used.
 */
#include "macqt/outline_model.h"

#include "macqt/qt_support.h"

namespace ferry::macqt {

OutlineModel::OutlineModel(mac::OutlineViewController& controller, QObject* parent)
    : QAbstractItemModel(parent), m_controller(controller),
      m_folderIcon(QIcon::fromTheme(QStringLiteral("folder"))) {}

void OutlineModel::reload() {
    beginResetModel();
    m_root = m_controller.rootItem();
    endResetModel();
}

mac::OutlineViewNode* OutlineModel::nodeOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<mac::OutlineViewNode*>(index.internalPointer()) : nullptr;
}

QModelIndex OutlineModel::indexOf(const mac::OutlineViewNode* node) const {
    if (node == nullptr || !m_root)
        return {};
    if (node == m_root.get())
        return createIndex(0, 0, m_root.get());
    const auto parentNode = node->parent();
    if (!parentNode)
        return {};
    // Recurses up the parent chain, so a node whose chain never reaches m_root gets an invalid
    // index.
    const QModelIndex parentIndex = indexOf(parentNode.get());
    if (!parentIndex.isValid())
        return {};
    // Only a node that is still its parent's child at its place belongs to this tree.
    if (parentNode->childAtIndex(node->indexInParent()) != node)
        return {};
    return createIndex(node->indexInParent(), 0, const_cast<mac::OutlineViewNode*>(node));
}

QModelIndex OutlineModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid()) {
        // Only row 0 exists at the top level, and only while a root is loaded.
        if (row != 0 || !m_root)
            return {};
        return createIndex(0, 0, m_root.get());
    }
    // The controller supplies the child at each row; when it returns null, the index is invalid.
    mac::OutlineViewNode* child = m_controller.childOfItem(row, nodeOf(parent));
    return child == nullptr ? QModelIndex() : createIndex(row, 0, child);
}

QModelIndex OutlineModel::parent(const QModelIndex& child) const {
    const mac::OutlineViewNode* node = nodeOf(child);
    if (node == nullptr || node == m_root.get())
        return {};
    const auto parentNode = node->parent();
    if (!parentNode)
        return {};
    // The root's row is 0 because it is the only top-level row, whatever its indexInParent
    // reports.
    if (parentNode.get() == m_root.get())
        return createIndex(0, 0, m_root.get());
    return createIndex(parentNode->indexInParent(), 0, parentNode.get());
}

int OutlineModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return m_root ? 1 : 0;
    if (parent.column() != 0)
        return 0;
    // Negative counts from the controller are clamped to zero.
    return std::max(0, m_controller.numberOfChildrenOfItem(nodeOf(parent)));
}

int OutlineModel::columnCount(const QModelIndex&) const {
    return 1;
}

bool OutlineModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid())
        return m_root != nullptr;
    // Whether an expander is drawn comes from the controller's isItemExpandable, not from counting
    // children.
    return m_controller.isItemExpandable(nodeOf(parent));
}

QVariant OutlineModel::data(const QModelIndex& index, int role) const {
    const mac::OutlineViewNode* node = nodeOf(index);
    if (node == nullptr)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
        return fromPath(m_controller.objectValueForItem(node));
    if (role == Qt::DecorationRole)
        return m_folderIcon;
    return {};
}

Qt::ItemFlags OutlineModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace ferry::macqt
