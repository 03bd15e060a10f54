// The file table's model: the controller's rows, one column per identifier ("Name", "Size",
// "Date Modified", "Type", "Encrypted"); each cell shows its row's value for the column's key, the name
// after its 14 x 14 icon. The controller sorts; the model only shows.
#pragma once

#include "mac/table_view_controller.h"

#include <QAbstractTableModel>

namespace ferry::macqt {

class QtDesktop;

class FileTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    FileTableModel(mac::TableViewController& controller, const QtDesktop& desktop, QObject* parent = nullptr);

    void beginReset() { beginResetModel(); }
    void endReset() { endResetModel(); }

    // The column identifier of a section, or "" when there is none.
    static std::string_view columnIdentifier(int section);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    mac::TableViewController& m_controller;
    const QtDesktop& m_desktop;
};

} // namespace ferry::macqt
