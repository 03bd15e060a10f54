/*
 * Builds the main window: a folder tree beside a file table, each backed by a Qt model that reads
 * from its controller. The window exposes both views to the controllers through adapter classes
 * implementing mac::OutlineViewPort and mac::TableViewPort, which turn row numbers into model
 * indexes and selections. User input flows from Qt signals, the menus and a Control-click filter
 * into the controllers. After each such action, updateMenuEnabling asks the table controller's
 * validateMenuItem whether each menu action's plain title is currently allowed.
 */
#include "macqt/main_window.h"

#include "mac/path_text.h"
#include "mac/string_table.h"
#include "macqt/file_table_model.h"
#include "macqt/outline_model.h"
#include "macqt/qt_desktop.h"
#include "macqt/qt_support.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTreeView>

#include <algorithm>

namespace ferry::macqt {

namespace {

// The physical Control key: Qt reports it as Meta on macOS.
bool controlHeld(Qt::KeyboardModifiers modifiers) {
#ifdef Q_OS_MACOS
    return modifiers.testFlag(Qt::MetaModifier);
#else
    return modifiers.testFlag(Qt::ControlModifier);
#endif
}

} // namespace

// ---- the tree as the controller sees it ----

class MainWindow::OutlineAdapter : public mac::OutlineViewPort {
public:
    // Expanding, collapsing or resetting the model changes which nodes are visible. Each of these
    // marks the cached row list stale, and it is rebuilt lazily on the next rows() call.
    OutlineAdapter(QTreeView* tree, OutlineModel* model) : m_tree(tree), m_model(model) {
        QObject::connect(tree, &QTreeView::expanded, tree, [this] { m_rowsValid = false; });
        QObject::connect(tree, &QTreeView::collapsed, tree, [this] { m_rowsValid = false; });
        QObject::connect(model, &QAbstractItemModel::modelReset, tree, [this] { m_rowsValid = false; });
    }

    void reloadData() override {
        m_model->reload();
        // The flag is cleared directly here as well as through the modelReset connection made in
        // the constructor.
        m_rowsValid = false;
    }
    int numberOfRows() const override { return static_cast<int>(rows().size()); }
    mac::OutlineViewNode* itemAtRow(int row) const override {
        const auto& r = rows();
        if (row < 0 || row >= static_cast<int>(r.size()))
            return nullptr;
        return m_model->nodeOf(r[static_cast<std::size_t>(row)]);
    }
    // Scans the visible rows linearly and compares node pointers. A node inside a collapsed folder
    // is not visible and gives -1.
    int rowForItem(const mac::OutlineViewNode* node) const override {
        if (node == nullptr)
            return -1;
        const auto& r = rows();
        for (std::size_t i = 0; i < r.size(); ++i)
            if (m_model->nodeOf(r[i]) == node)
                return static_cast<int>(i);
        return -1;
    }
    bool isItemExpanded(const mac::OutlineViewNode* node) const override {
        const QModelIndex index = m_model->indexOf(node);
        // A node the model cannot locate counts as collapsed.
        return index.isValid() && m_tree->isExpanded(index);
    }
    void expandItem(mac::OutlineViewNode* node) override {
        const QModelIndex index = m_model->indexOf(node);
        // Expanding fires the expanded signal, and that signal invalidates the row cache.
        if (index.isValid() && !m_tree->isExpanded(index))
            m_tree->expand(index);
    }
    int selectedRow() const override {
        const QModelIndex current = m_tree->selectionModel()->currentIndex();
        // A current index counts only if it is also selected. After deselectAll clears the
        // selection, the current index still remains, and this check makes that case give -1.
        if (!current.isValid() || !m_tree->selectionModel()->isSelected(current))
            return -1;
        const auto& r = rows();
        // The search wraps the index in QPersistentModelIndex because the cache stores persistent
        // indexes.
        const auto it = std::find(r.begin(), r.end(), QPersistentModelIndex(current));
        return it == r.end() ? -1 : static_cast<int>(it - r.begin());
    }
    void selectRow(int row) override {
        const auto& r = rows();
        if (row < 0 || row >= static_cast<int>(r.size()))
            return;
        const QModelIndex index = r[static_cast<std::size_t>(row)];
        // ClearAndSelect keeps the tree to one selected row. It also fires selectionChanged, which
        // notifies the outline controller through the connection made in the constructor.
        m_tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        m_tree->scrollTo(index);
    }
    void deselectAll() override { m_tree->selectionModel()->clearSelection(); }

private:
    // The visible rows, top to bottom: the root, then each expanded node's children.
    const std::vector<QPersistentModelIndex>& rows() const {
        if (m_rowsValid)
            return m_rows;
        m_rows.clear();
        std::vector<QModelIndex> pending;
        // The model has a single top-level row, the root. Children are pushed in reverse so the
        // stack pops them from top to bottom, giving pre-order. Example: root R expanded, with
        // children A and B, and A expanded with child A1, gives R, A, A1, B.
        for (int i = m_model->rowCount() - 1; i >= 0; --i)
            pending.push_back(m_model->index(i, 0));
        while (!pending.empty()) {
            const QModelIndex index = pending.back();
            pending.pop_back();
            m_rows.emplace_back(index);
            // Children of a collapsed node are skipped even though the model could supply them.
            if (!m_tree->isExpanded(index))
                continue;
            for (int i = m_model->rowCount(index) - 1; i >= 0; --i)
                pending.push_back(m_model->index(i, 0, index));
        }
        m_rowsValid = true;
        return m_rows;
    }

    QTreeView* m_tree;
    OutlineModel* m_model;
    // Both fields are mutable because the const rows() rebuilds them on demand.
    mutable std::vector<QPersistentModelIndex> m_rows;
    mutable bool m_rowsValid = false;
};

// ---- the table as the controller sees it ----

class MainWindow::TableAdapter : public mac::TableViewPort {
public:
    TableAdapter(QTableView* table, FileTableModel* model) : m_table(table), m_model(model) {}

    // Opens a model reset before the controller changes its rows, so the view does not read row
    // data halfway through a change. m_resetting prevents a second begin without a matching end.
    void rowsWillChange() override {
        if (m_resetting)
            return;
        m_resetting = true;
        m_model->beginReset();
    }
    void reloadData() override {
        // When no rowsWillChange came first, the reset is opened here, so every end is paired with
        // a begin.
        if (!m_resetting)
            m_model->beginReset();
        m_resetting = false;
        m_model->endReset();
    }
    std::vector<int> selectedRowIndexes() const override {
        std::vector<int> rows;
        // selectedRows() gives one index per fully selected row, in selection order; sorting turns
        // that into ascending row numbers.
        for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
            rows.push_back(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    int selectedRow() const override {
        const QModelIndex current = m_table->selectionModel()->currentIndex();
        // The current row wins when it is selected. Otherwise the highest selected row is used, or
        // -1 when nothing is selected. Example: rows 2 and 5 selected with current row 7 not
        // selected gives 5.
        if (current.isValid() && m_table->selectionModel()->isRowSelected(current.row(), {}))
            return current.row();
        const auto rows = selectedRowIndexes();
        return rows.empty() ? -1 : rows.back();
    }
    void selectRowIndexes(const std::vector<int>& rows) override {
        QItemSelection selection;
        // Each row is selected from its first to its last column, matching the table's SelectRows
        // behaviour.
        const int lastColumn = m_model->columnCount() - 1;
        for (const int row : rows)
            selection.select(m_model->index(row, 0), m_model->index(row, lastColumn));
        m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        // The last row in the list becomes current without changing the selection, so
        // selectedRow() then reports that row.
        if (!rows.empty())
            m_table->selectionModel()->setCurrentIndex(m_model->index(rows.back(), 0),
                                                       QItemSelectionModel::NoUpdate);
    }
    void deselectAll() override {
        m_table->selectionModel()->clearSelection();
        m_table->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    void makeFirstResponder() override { m_table->setFocus(); }
    void showSortColumn(std::string_view column, bool reversed) override {
        // Columns are matched by identifier rather than position. An identifier that matches no
        // column leaves the header's indicator as it was.
        for (int section = 0; section < m_model->columnCount(); ++section) {
            if (FileTableModel::columnIdentifier(section) == column) {
                m_table->horizontalHeader()->setSortIndicator(section, reversed ? Qt::DescendingOrder
                                                                                : Qt::AscendingOrder);
                m_table->horizontalHeader()->setSortIndicatorShown(true);
            }
        }
    }

private:
    QTableView* m_table;
    FileTableModel* m_model;
    bool m_resetting = false;
};

// ---- the window ----

MainWindow::MainWindow(mac::Session& session, mac::OutlineViewController& outline,
                       mac::TableViewController& table, const mac::StringTable& strings,
                       const QtDesktop& desktop)
    : m_outline(outline), m_tableController(table) {
    setObjectName(QStringLiteral("MainWindow"));
    // The title carries the last component of the application root path. An empty component gives
    // the bare title with no separator.
    const QString driveName = fromPath(mac::lastPathComponent(session.applicationRootPath));
    setWindowTitle(driveName.isEmpty() ? QStringLiteral("Ferrymac")
                                       : QStringLiteral("Ferrymac - ") + driveName);
    setAccessibleName(windowTitle());
    resize(940, 580);

    auto* splitter = new QSplitter(this);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setChildrenCollapsible(false);

    m_tree = new QTreeView(splitter);
    m_tree->setObjectName(QStringLiteral("outlineView"));
    m_tree->setAccessibleName(QStringLiteral("Folders"));
    m_tree->setHeaderHidden(true);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setUniformRowHeights(true);
    // The model is loaded before it is set on the tree, so the tree starts out with the root row
    // already present.
    m_outlineModel = new OutlineModel(outline, this);
    m_outlineModel->reload();
    m_tree->setModel(m_outlineModel);

    m_table = new QTableView(splitter);
    m_table->setObjectName(QStringLiteral("tableView"));
    m_table->setAccessibleName(QStringLiteral("Files"));
    m_tableModel = new FileTableModel(table, desktop, this);
    m_table->setModel(m_tableModel);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setWordWrap(false);
    // Qt-side sorting stays off because ordering belongs to the controller. Header clicks go to
    // didClickTableColumn, and the controller shows its order through showSortColumn.
    m_table->setSortingEnabled(false);
    m_table->setIconSize(QSize(14, 14));
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(20);
    m_table->horizontalHeader()->setSectionsClickable(true);
    m_table->horizontalHeader()->setAccessibleName(QStringLiteral("Columns"));
    m_table->horizontalHeader()->setHighlightSections(false);
    m_table->horizontalHeader()->setStretchLastSection(false);
    // Column 0 stretches to take the spare width; columns 1 to 4 get fixed pixel widths.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->setColumnWidth(1, 90);
    m_table->setColumnWidth(2, 110);
    m_table->setColumnWidth(3, 170);
    m_table->setColumnWidth(4, 80);
    // The filter sits on the viewport, which receives the mouse presses, so eventFilter can catch
    // Control-clicks before the table handles them.
    m_table->viewport()->installEventFilter(this);

    splitter->addWidget(m_tree);
    splitter->addWidget(m_table);
    // Only the table grows when the window widens; the tree keeps its width.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({230, 710});
    setCentralWidget(splitter);

    // The adapters hold raw pointers to the views and models, so they are created only after those
    // exist.
    m_outlinePort = std::make_unique<OutlineAdapter>(m_tree, m_outlineModel);
    m_tablePort = std::make_unique<TableAdapter>(m_table, m_tableModel);

    connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { m_outline.outlineViewSelectionDidChange(); });
    // A header click goes to the controller by column identifier; the menu states are then
    // re-checked against the controller's new state.
    connect(m_table->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
        m_tableController.didClickTableColumn(FileTableModel::columnIdentifier(section));
        updateMenuEnabling();
    });
    connect(m_table, &QTableView::doubleClicked, this, [this] { m_tableController.doDoubleClick(); });
    connect(m_table, &QTableView::customContextMenuRequested, this,
            [this](const QPoint& pos) { popUpContextMenu(pos); });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateMenuEnabling(); });

    buildMenus();

    // Formats the localized bound-folder message with the root path as its only argument and shows
    // it as a status bar note.
    if (session.boundToFolder) {
        const std::vector<mac::FormatArgument> args{fromPath(session.applicationRootPath).toStdU16String()};
        const std::u16string text = mac::formatMessage(
            strings.localizedString("MESSAGE_BOUND_TO_FOLDER", u"Working with the folder %@"), args);
        auto* note = new QLabel(qs(text), this);
        note->setObjectName(QStringLiteral("boundFolderNote"));
        note->setAccessibleName(note->text());
        statusBar()->addWidget(note);
    }
}

MainWindow::~MainWindow() = default;

mac::OutlineViewPort& MainWindow::outlinePort() {
    return *m_outlinePort;
}

mac::TableViewPort& MainWindow::tablePort() {
    return *m_tablePort;
}

// Calls a table controller member through a member pointer, then re-checks the menu states, so
// every menu command shares the same follow-up step.
void MainWindow::run(void (mac::TableViewController::*action)()) {
    (m_tableController.*action)();
    updateMenuEnabling();
}

// The object name is the title without its mnemonic. Every action is kept in m_actions for
// enabling and for lookup by title.
QAction* MainWindow::addCommand(QMenu* menu, const QString& title) {
    auto* action = menu->addAction(title);
    action->setObjectName(withoutMnemonic(title));
    m_actions.push_back(action);
    return action;
}

void MainWindow::buildMenus() {
    using TVC = mac::TableViewController;
    // The shortcut is optional; an empty key sequence leaves the action without one.
    auto command = [this](QMenu* menu, std::u16string_view title, auto handler,
                          QKeySequence shortcut = QKeySequence()) {
        QAction* action = addCommand(menu, qs(title));
        if (!shortcut.isEmpty())
            action->setShortcut(shortcut);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    command(file, mac::kMenuAddFilesFolders, [this] { run(&TVC::addFileFolder); });
    command(file, mac::kMenuDelete, [this] { run(&TVC::removeFileFolder); });
    file->addSeparator();
    command(
        file, u"Refresh", [this] { m_outline.refreshViews(); }, QKeySequence::Refresh);
    file->addSeparator();
    command(
        file, u"Quit Ferrymac", [this] { m_outline.quitApplication(); }, QKeySequence::Quit);

    QMenu* security = menuBar()->addMenu(QStringLiteral("&Security"));
    security->setObjectName(QStringLiteral("securityMenu"));
    command(security, mac::kMenuEncrypt, [this] { run(&TVC::encryptFileFolder); });
    command(security, mac::kMenuDecrypt, [this] { run(&TVC::decryptFileFolder); });
    security->addSeparator();
    command(security, u"Set/Modify Device Default Password",
            [this] { run(&TVC::setModifyDeviceDefaultPassword); });
    command(security, mac::kMenuSuspendDDP, [this] { run(&TVC::suspendDeviceDefaultPassword); });
    command(security, mac::kMenuReinstateDDP, [this] { run(&TVC::reinstateDeviceDefaultPassword); });

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    command(help, u"About Ferrymac", [this] { m_tableController.aboutDialogBoxInHelp(); });

    // Each menu re-checks its items just before it opens, so their states match the current
    // selection.
    for (QMenu* menu : {file, security, help}) {
        menu->setAccessibleName(withoutMnemonic(menu->title()));
        menu->menuAction()->setObjectName(withoutMnemonic(menu->title()) + QStringLiteral("Menu"));
        connect(menu, &QMenu::aboutToShow, this, [this] { updateMenuEnabling(); });
    }
    updateMenuEnabling();
}

// Compares against the title with its mnemonic removed, so callers pass the plain title. Returns
// null when no action matches.
QAction* MainWindow::menuAction(const QString& title) const {
    for (QAction* action : m_actions)
        if (withoutMnemonic(action->text()) == title)
            return action;
    return nullptr;
}

void MainWindow::updateMenuEnabling() {
    // The controller decides by the same plain title the menu shows, so a menu title and its
    // validation key must be identical strings.
    for (QAction* action : m_actions)
        action->setEnabled(
            m_tableController.validateMenuItem(withoutMnemonic(action->text()).toStdU16String()));
}

void MainWindow::popUpContextMenu(const QPoint& viewportPos) {
    const auto menuModel = m_tableController.encryptdecryptMenu();
    // Nothing pops up when the controller offers no menu or an empty one.
    if (!menuModel || menuModel->items.empty())
        return;
    // The menu lives on the stack, and exec blocks until it closes. The menu, its actions and
    // their connections all end with this call.
    QMenu menu(qs(menuModel->title), this);
    menu.setObjectName(QStringLiteral("contextMenu"));
    menu.setAccessibleName(qs(menuModel->title).trimmed());
    for (const mac::ContextMenuItem& item : menuModel->items) {
        QAction* action = menu.addAction(qs(item.title));
        action->setObjectName(qs(item.title));
        // The action is copied into the lambda so the handler does not depend on menuModel, which
        // is released when this function returns.
        const mac::MenuAction what = item.action;
        connect(action, &QAction::triggered, this, [this, what] {
            m_tableController.perform(what);
            updateMenuEnabling();
        });
    }
    menu.exec(m_table->viewport()->mapToGlobal(viewportPos));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // A click with the Control key held asks for the context menu, as a right click does.
    if (watched == m_table->viewport() && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && controlHeld(mouse->modifiers())) {
            // A click on an unselected row replaces the selection with that row, so the menu
            // applies to the row under the pointer. A click inside an existing selection keeps
            // that selection.
            const QModelIndex index = m_table->indexAt(mouse->position().toPoint());
            if (index.isValid() && !m_table->selectionModel()->isRowSelected(index.row(), {}))
                m_tablePort->selectRowIndexes({index.row()});
            // The controller is told about the Control-click first; a menu pops up only when it
            // returns one.
            const auto menuModel = m_tableController.doSingleClick(true);
            if (menuModel)
                popUpContextMenu(mouse->position().toPoint());
            // The press is consumed whether or not a menu appeared, so the table never also treats
            // it as a plain click.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // m_closing ensures windowWillClose runs only once, even if a close event arrives again.
    if (!m_closing) {
        m_closing = true;
        m_outline.windowWillClose();
    }
    event->accept();
}

} // namespace ferry::macqt
