/*
 * A modal folder browser configured by a mac::OpenPanel. A read-only QFileSystemModel watching
 * from the file system root feeds a flat tree view, and the view's root index is moved to
 * whichever folder is shown. Every way of navigating goes through setFolder, which updates
 * m_folder, the view, the location field and the buttons together: the Up and Home buttons, the
 * location field and double-clicking a folder. The panel's options decide whether files are
 * listed, how many rows can be selected and which selected entries count as the choice. They also
 * decide whether a single choice may be refused while the dialog stays open.
 */
#include "macqt/open_panel.h"

#include "macqt/qt_support.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

namespace ferry::macqt {

OpenPanelDialog::OpenPanelDialog(const mac::OpenPanel& panel, QWidget* parent, const QString& startFolder)
    : QDialog(parent), m_panel(panel) {
    setObjectName(QStringLiteral("OpenPanel"));
    setWindowTitle(qs(panel.title));
    setAccessibleName(qs(panel.title));
    setMinimumSize(700, 400);
    resize(720, 440);

    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(qs(panel.title), this);
    title->setObjectName(QStringLiteral("panelTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);

    auto* bar = new QHBoxLayout;
    // The Up and Home buttons are not auto-default, so pressing Enter reaches the location field's
    // returnPressed or the default accept button instead of them.
    m_up = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogToParent), QStringLiteral("Up"), this);
    m_up->setObjectName(QStringLiteral("upButton"));
    m_up->setAutoDefault(false);
    auto* home = new QPushButton(style()->standardIcon(QStyle::SP_DirHomeIcon), QStringLiteral("Home"), this);
    home->setObjectName(QStringLiteral("homeButton"));
    home->setAutoDefault(false);
    auto* where = new QLabel(QStringLiteral("&Location:"), this);
    m_location = new QLineEdit(this);
    m_location->setObjectName(QStringLiteral("location"));
    where->setBuddy(m_location);
    bar->addWidget(m_up);
    bar->addWidget(home);
    bar->addWidget(where);
    bar->addWidget(m_location, 1);
    layout->addLayout(bar);

    m_model = new QFileSystemModel(this);
    m_model->setReadOnly(true);
    // Folders are always listed so the user can navigate; files appear only when the panel can
    // choose them.
    QDir::Filters filters = QDir::AllDirs | QDir::NoDotAndDotDot;
    if (panel.canChooseFiles)
        filters |= QDir::Files;
    m_model->setFilter(filters);
    // Watching from the root lets any folder be shown just by moving the view's root index, with
    // no change to the model.
    m_model->setRootPath(QDir::rootPath());

    m_view = new QTreeView(this);
    m_view->setObjectName(QStringLiteral("panelList"));
    m_view->setAccessibleName(QStringLiteral("Files and folders"));
    m_view->setModel(m_model);
    m_view->setRootIsDecorated(false);
    // Rows do not expand in place; a folder is entered by double-clicking it.
    m_view->setItemsExpandable(false);
    m_view->setUniformRowHeights(true);
    m_view->setSortingEnabled(true);
    m_view->sortByColumn(0, Qt::AscendingOrder);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(panel.allowsMultipleSelection ? QAbstractItemView::ExtendedSelection
                                                           : QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->header()->setAccessibleName(QStringLiteral("Columns"));
    m_view->header()->setStretchLastSection(false);
    m_view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_view->header()->resizeSection(1, 80);
    m_view->header()->resizeSection(2, 140);
    m_view->header()->resizeSection(3, 160);
    layout->addWidget(m_view, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    m_accept = new QPushButton(qs(panel.prompt), this);
    m_accept->setObjectName(QStringLiteral("acceptButton"));
    m_accept->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_accept);
    layout->addLayout(buttons);

    connect(m_view, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) { activated(index); });
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateAcceptButton(); });
    // Goes to the parent of the shown folder. At the root, setFolder has already disabled this
    // button.
    connect(m_up, &QPushButton::clicked, this, [this] { setFolder(QFileInfo(m_folder).path()); });
    connect(home, &QPushButton::clicked, this, [this] { setFolder(QDir::homePath()); });
    connect(m_location, &QLineEdit::returnPressed, this, [this] {
        // When the typed path cannot be shown, the field is reset to the folder that is still
        // shown.
        if (!setFolder(m_location->text()))
            m_location->setText(m_folder);
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_accept, &QPushButton::clicked, this, &OpenPanelDialog::accept);
    // The model loads folders asynchronously. folderLoaded is emitted only for the folder
    // currently shown, and the paths are compared as QDir so different spellings of the same
    // folder match.
    connect(m_model, &QFileSystemModel::directoryLoaded, this, [this](const QString& path) {
        if (QDir(path) == QDir(m_folder))
            emit folderLoaded(m_folder);
    });

    // Falls back to the home folder when the start folder is empty, missing, not a folder or
    // unreadable.
    if (!setFolder(startFolder))
        setFolder(QDir::homePath());
    m_view->setFocus();
    nameControlsForAccessibility(this);
}

bool OpenPanelDialog::setFolder(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isDir() || !info.isReadable())
        return false;
    // The path is made absolute and cleaned so that it compares equal to QDir::rootPath() and to
    // loaded paths. For example, /tmp/../home/ becomes /home.
    m_folder = QDir::cleanPath(info.absoluteFilePath());
    m_view->setRootIndex(m_model->index(m_folder));
    // A newly shown folder starts with nothing selected; for a folders-only panel this makes the
    // folder itself the choice.
    m_view->clearSelection();
    m_location->setText(m_folder);
    m_up->setEnabled(m_folder != QDir::rootPath());
    updateAcceptButton();
    return true;
}

std::vector<std::string> OpenPanelDialog::currentChoice() const {
    std::vector<std::string> out;
    for (const QModelIndex& index : m_view->selectionModel()->selectedRows(0)) {
        const bool folder = m_model->isDir(index);
        // Entries of a kind the panel cannot choose are dropped. For example, a selected file in a
        // folders-only panel contributes nothing.
        if ((folder && m_panel.canChooseDirectories) || (!folder && m_panel.canChooseFiles))
            out.push_back(toPath(m_model->filePath(index)));
    }
    // A folders-only panel with nothing selected chooses the folder shown.
    if (out.empty() && m_panel.canChooseDirectories && !m_panel.canChooseFiles)
        out.push_back(toPath(m_folder));
    return out;
}

void OpenPanelDialog::selectNames(const QStringList& names) {
    QItemSelection selection;
    for (const QString& name : names) {
        // Names are resolved against the shown folder; names that resolve to no entry are skipped.
        const QModelIndex index = m_model->index(QDir(m_folder).filePath(name));
        if (index.isValid())
            selection.select(index, index.siblingAtColumn(m_model->columnCount() - 1));
    }
    m_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void OpenPanelDialog::activated(const QModelIndex& index) {
    // Double-clicking a folder always enters it, even in a folders-only panel; double-clicking a
    // file tries to accept.
    if (m_model->isDir(index)) {
        setFolder(m_model->filePath(index));
        return;
    }
    accept();
}

void OpenPanelDialog::updateAcceptButton() {
    // The accept button is enabled only when currentChoice() would return at least one path.
    m_accept->setEnabled(!currentChoice().empty());
}

void OpenPanelDialog::accept() {
    const std::vector<std::string> choice = currentChoice();
    if (choice.empty())
        return;
    // The refuses check runs only when exactly one path is chosen; with several paths the dialog
    // accepts without asking.
    if (m_panel.refuses && choice.size() == 1 && m_panel.refuses(choice.front()))
        return; // the refusal was shown on the panel, which stays up
    QDialog::accept();
}

} // namespace ferry::macqt
