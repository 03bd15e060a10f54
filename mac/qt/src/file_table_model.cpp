/*
 * Presents the table controller's rows to Qt item views as a flat table. The row count comes from
 * the controller, the columns from the fixed mac::kTableColumns list, and each cell's text from
 * objectValue, keyed by the column's identifier string. The name column also gets an icon and a
 * tool tip, both read from fileRecords() at the same row. The model holds references to the
 * controller and the desktop, so both must outlive it. Row changes reach the view through the
 * beginReset and endReset calls made by the main window's table adapter.
 */
#include "macqt/file_table_model.h"

#include "macqt/qt_desktop.h"
#include "macqt/qt_support.h"

#include <iterator>

namespace ferry::macqt {

FileTableModel::FileTableModel(mac::TableViewController& controller, const QtDesktop& desktop,
                               QObject* parent)
    : QAbstractTableModel(parent), m_controller(controller), m_desktop(desktop) {}

std::string_view FileTableModel::columnIdentifier(int section) {
    // Negative or too-large sections give an empty identifier; headerData then shows an empty
    // title.
    if (section < 0 || section >= static_cast<int>(std::size(mac::kTableColumns)))
        return {};
    return mac::kTableColumns[section];
}

int FileTableModel::rowCount(const QModelIndex& parent) const {
    // Child indexes report no rows, which keeps the model a flat table.
    return parent.isValid() ? 0 : m_controller.numberOfRowsInTableView();
}

int FileTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(std::size(mac::kTableColumns));
}

QVariant FileTableModel::data(const QModelIndex& index, int role) const {
    // The row check keeps the fileRecords() subscripts below inside the controller's current row
    // count, even when an index outlives a shrink in the rows.
    if (!index.isValid() || index.row() >= m_controller.numberOfRowsInTableView())
        return {};
    const std::string_view column = columnIdentifier(index.column());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        const auto value = m_controller.objectValue(column, index.row());
        // An empty optional from the controller shows as an empty string rather than an invalid
        // variant.
        return value ? qs(*value) : QString();
    }
    case Qt::DecorationRole:
        if (column == mac::kColumnName)
            return m_desktop.iconForKind(
                m_controller.fileRecords()[static_cast<std::size_t>(index.row())].kindId);
        return {};
    case Qt::TextAlignmentRole:
        // Sizes are right-aligned so their digits line up; every other column is left-aligned.
        if (column == mac::kColumnSize)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole:
        if (column == mac::kColumnName)
            return fromPath(m_controller.fileRecords()[static_cast<std::size_t>(index.row())].fullPath);
        return {};
    default:
        return {};
    }
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole))
        return {};
    const std::string_view id = columnIdentifier(section);
    // The explicit length is needed because a string_view need not end in a null character.
    return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace ferry::macqt
