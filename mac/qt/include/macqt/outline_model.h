// The folder tree's model: the controller's data source as Qt's item model. One invisible top item
// holds the drive's root node; each node's children are its sub-folders, read when first asked.
#pragma once

#include "mac/outline_view_controller.h"
#include "mac/outline_view_node.h"

#include <QAbstractItemModel>
#include <QIcon>

#include <memory>

namespace ferry::macqt {

class OutlineModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit OutlineModel(mac::OutlineViewController& controller, QObject* parent = nullptr);

    // Takes the data source's root again (a new one while bTableViewChanged is set) and resets.
    void reload();

    mac::OutlineViewNode* nodeOf(const QModelIndex& index) const;
    // The index of a node of the current tree; invalid when the node is not part of it.
    QModelIndex indexOf(const mac::OutlineViewNode* node) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    mac::OutlineViewController& m_controller;
    std::shared_ptr<mac::OutlineViewNode> m_root;
    QIcon m_folderIcon;
};

} // namespace ferry::macqt
