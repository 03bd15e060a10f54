// The main window: the folder tree on the left, the file table on the right, the main menu. The window
// is thin: clicks, header clicks, selection changes and menu commands go to the controllers, and the
// controllers reach the tree and the table through the ports this window implements.
#pragma once

#include "mac/outline_view_controller.h"
#include "mac/table_view_controller.h"

#include <QMainWindow>

#include <memory>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QTableView;
class QTreeView;

namespace ferry::macqt {

class FileTableModel;
class OutlineModel;
class QtDesktop;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(mac::Session& session, mac::OutlineViewController& outline, mac::TableViewController& table,
               const mac::StringTable& strings, const QtDesktop& desktop);
    ~MainWindow() override;

    mac::OutlineViewPort& outlinePort();
    mac::TableViewPort& tablePort();

    QTreeView* outlineView() const { return m_tree; }
    QTableView* tableView() const { return m_table; }
    // The main-menu command with this title (as shown, without "&"); nullptr when there is none.
    QAction* menuAction(const QString& title) const;
    // Enables the main-menu commands by the controller's rules.
    void updateMenuEnabling();
    // Pops up the context menu of the selection at a point of the table (none when nothing is selected).
    void popUpContextMenu(const QPoint& viewportPos);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class OutlineAdapter;
    class TableAdapter;

    void buildMenus();
    QAction* addCommand(QMenu* menu, const QString& title);
    void run(void (mac::TableViewController::*action)());

    mac::OutlineViewController& m_outline;
    mac::TableViewController& m_tableController;
    QTreeView* m_tree = nullptr;
    QTableView* m_table = nullptr;
    OutlineModel* m_outlineModel = nullptr;
    FileTableModel* m_tableModel = nullptr;
    std::unique_ptr<OutlineAdapter> m_outlinePort;
    std::unique_ptr<TableAdapter> m_tablePort;
    std::vector<QAction*> m_actions;
    bool m_closing = false;
};

} // namespace ferry::macqt
