/*
 * Drives the file table beside the outline by filling m_fileRecords from the session's selected
 * item, sorting them when a column header is clicked, and answering the table's value, click and
 * menu questions from those rows. viewDidLoad must run first: it stores the view, settles the
 * device properties and crypto setup, and subscribes to outline-selection changes so that each
 * change rebuilds the rows through setFilesForTableView. The rows, the last clicked column and the
 * cached selection indexes are shared state, and sorting reorders the rows in place and then
 * restores the selection by name. Context menus and menu validation both decide on the selected
 * rows' Encrypted text and on whether the device is read-only. Every menu action other than
 * opening, and the add, remove, encrypt, decrypt and password commands, show the not-available
 * notice.
 */
#include "mac/table_view_controller.h"

#include "mac/outline_view_node.h"
#include "mac/path_text.h"
#include "mac/quick_sort.h"

#include <algorithm>
#include <filesystem>
#include <numeric>

namespace ferry::mac {

namespace {

// Two values match when both are absent or both hold the same text, so an absent value never
// equals a present one.
bool sameValue(const std::optional<std::u16string>& a, const std::optional<std::u16string>& b) {
    return a == b;
}

// True only when the row has an Encrypted value equal to the text, so a row without one matches
// neither "YES" nor "NO".
bool isValue(const FileRow& row, std::u16string_view value) {
    return row.encrypted && *row.encrypted == value;
}

} // namespace

TableViewController::TableViewController(Session& session, const Workspace& workspace, Desktop& desktop,
                                         const StringTable& strings, SheetPort& sheets, AppPort& app)
    : m_session(session), m_workspace(workspace), m_desktop(desktop), m_strings(strings), m_sheets(sheets),
      m_app(app) {}

// Removes each observer token that viewDidLoad registered, so no callback that captured this can
// run once the controller is gone.
TableViewController::~TableViewController() {
    for (const auto token : m_observers)
        m_session.nc.removeObserver(token);
}

void TableViewController::viewDidLoad(TableViewPort& view) {
    m_view = &view;
    m_device = DeviceProperties::determine(m_workspace, m_session);
    m_cryptoSetup = RSCryptoLib::setupTAMR();
    // A failed init or self-test is only logged, and the view still loads.
    if (*m_cryptoSetup == RSCryptoLib::SetupResult::InitFailed)
        m_app.consoleLine("Tamr init failed");
    else if (*m_cryptoSetup == RSCryptoLib::SetupResult::TestFailed)
        m_app.consoleLine("Tamr Test failed");
    m_passwords = {};
    m_columnPreviouslyClicked.reset();
    // The lambda captures this, and its token is kept so that the destructor can remove it.
    m_observers.push_back(
        m_session.nc.addObserver(kOutlineSelectionChanged, [this] { setFilesForTableView(); }));
    // Fills the table for the current selection without waiting for a change notification.
    setFilesForTableView();
}

// Negative indexes and indexes past the end give nullptr, and callers treat that as no row.
const FileRow* TableViewController::rowAt(int index) const {
    if (index < 0 || index >= static_cast<int>(m_fileRecords.size()))
        return nullptr;
    return &m_fileRecords[static_cast<std::size_t>(index)];
}

// Empty when the row index is out of range; otherwise the row supplies the column's text.
std::optional<std::u16string> TableViewController::objectValue(std::string_view column, int row) const {
    const FileRow* r = rowAt(row);
    return r == nullptr ? std::nullopt : r->value(column);
}

// Does nothing before viewDidLoad. An item whose numberOfChildren is -1 is taken as a single file
// and gives at most one row (none if makeFileRow fails). Any other item lists its folder, and no
// selection gives an empty table.
void TableViewController::setFilesForTableView() {
    if (m_view == nullptr)
        return;
    std::vector<FileRow> rows;
    if (const auto& item = m_session.selectedItem) {
        const std::string folder = withTrailingSlash(item->fullPath());
        if (item->numberOfChildren() == -1) {
            if (auto row = makeFileRow(item->fullPath(), m_desktop))
                rows.push_back(std::move(*row));
        } else {
            rows = makeFolderRows(folder, m_desktop);
        }
    }
    m_view->rowsWillChange();
    m_fileRecords = std::move(rows);
    // Clearing the last column first makes the next call sort ascending by name instead of
    // reversing the fresh rows. Name is then recorded, so a following click on Name reverses.
    m_columnPreviouslyClicked.reset();
    didClickTableColumn(kColumnName);
    m_view->reloadData();
    m_columnPreviouslyClicked = std::string(kColumnName);
    m_view->makeFirstResponder();
    // Deselects last, so a selection restored by the name sort does not carry over into the new
    // listing.
    m_view->deselectAll();
}

// Reduces each row to an int64 key for the column, sorts an index list by those keys with
// quickSortList, then moves the rows into that order.
void TableViewController::sortRowsAscending(std::string_view column) {
    const std::size_t n = m_fileRecords.size();
    std::vector<std::int64_t> keys(n);
    // Sizes above INT64_MAX are clamped so the unsigned value cannot turn into a negative key; for
    // example, 2^64-1 bytes becomes INT64_MAX and sorts last.
    if (column == kColumnSize) {
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = static_cast<std::int64_t>(
                std::min<std::uint64_t>(m_fileRecords[i].actualFileSize, INT64_MAX));
    } else if (column == kColumnDateModified) {
        // The key is nanoseconds since the clock's epoch.
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          m_fileRecords[i].actualDateModified.time_since_epoch())
                          .count();
    } else {
        // Texts by localised case-insensitive comparison. A folder without files has no "Encrypted"
        // value; it sorts as an empty text.
        std::vector<std::u16string_view> texts(n);
        // Any column other than Name or Type reads the Encrypted text, and rows without one keep
        // the empty view.
        for (std::size_t i = 0; i < n; ++i) {
            const FileRow& r = m_fileRecords[i];
            if (column == kColumnName)
                texts[i] = r.name;
            else if (column == kColumnType)
                texts[i] = r.type;
            else if (r.encrypted)
                texts[i] = *r.encrypted;
        }
        // textRanks turns the texts into integer keys under the desktop's localized comparison, so
        // the text columns use the same integer sort.
        keys = textRanks(texts, [this](std::u16string_view a, std::u16string_view b) {
            return m_desktop.compareLocalizedCaseInsensitive(a, b);
        });
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The upper bound is n-1 as a signed long, so an empty table passes -1 rather than a wrapped
    // unsigned value.
    quickSortList(keys, order, 0, static_cast<long>(n) - 1);
    std::vector<FileRow> sorted;
    sorted.reserve(n);
    // order starts as 0..n-1 and the sort rearranges it, so each old row is moved out once before
    // the old vector is replaced.
    for (const std::size_t i : order)
        sorted.push_back(std::move(m_fileRecords[i]));
    m_fileRecords = std::move(sorted);
}

// Clicking the same column as last time reverses the current order, and any other listed column
// sorts ascending. Identifiers not in kTableColumns are ignored.
void TableViewController::didClickTableColumn(std::string_view column) {
    if (m_view == nullptr)
        return;
    if (std::find(std::begin(kTableColumns), std::end(kTableColumns), column) == std::end(kTableColumns))
        return;
    // Selected rows are remembered by name because their indexes change with the new order.
    std::vector<std::u16string> remembered;
    for (const int index : m_view->selectedRowIndexes())
        if (const FileRow* r = rowAt(index))
            remembered.push_back(r->name);

    m_view->rowsWillChange();
    // For example, Name then Name reverses, Size then sorts by size ascending, and Size again
    // reverses.
    const bool reversing = m_columnPreviouslyClicked && *m_columnPreviouslyClicked == column;
    if (reversing)
        reverseRows(m_fileRecords);
    else
        sortRowsAscending(column);
    m_columnPreviouslyClicked = std::string(column);
    m_view->reloadData();
    m_view->showSortColumn(column, reversing);

    if (remembered.empty())
        return;
    std::vector<int> reselect;
    // Each name maps to its first matching row. Two selected rows with the same name both map to
    // that row, and the unique step below drops the repeat.
    for (const std::u16string& name : remembered) {
        for (std::size_t i = 0; i < m_fileRecords.size(); ++i) {
            if (m_fileRecords[i].name == name) {
                reselect.push_back(static_cast<int>(i));
                break;
            }
        }
    }
    std::sort(reselect.begin(), reselect.end());
    reselect.erase(std::unique(reselect.begin(), reselect.end()), reselect.end());
    m_view->selectRowIndexes(reselect);
}

// Only a control-click gives a context menu; a plain click returns none.
std::optional<ContextMenu> TableViewController::doSingleClick(bool controlKey) {
    if (!controlKey)
        return std::nullopt;
    return encryptdecryptMenu();
}

// Opening needs exactly one selected row; with none or several, a double-click clears the
// selection.
void TableViewController::doDoubleClick() {
    if (m_view == nullptr)
        return;
    if (m_view->selectedRowIndexes().size() == 1)
        openFile();
    else
        m_view->deselectAll();
}

// Builds the context menu from the selection and caches its indexes in m_selectedRowsIndexes for
// later actions. It returns no menu when there is no view, no selection or an unreadable first
// row.
std::optional<ContextMenu> TableViewController::encryptdecryptMenu() {
    if (m_view == nullptr)
        return std::nullopt;
    m_selectedRowsIndexes = m_view->selectedRowIndexes();
    const auto& selection = m_selectedRowsIndexes;
    if (selection.empty())
        return std::nullopt;

    const std::u16string open = m_strings.localizedString("MESSAGE_CONTEXT_SENSITIVE_MENU_OPEN");
    const std::u16string encrypt = m_strings.localizedString("MESSAGE_CONTEXT_SENSITIVE_MENU_ENCRYPT");
    const std::u16string decrypt = m_strings.localizedString("MESSAGE_CONTEXT_SENSITIVE_MENU_DECRYPT");
    const std::u16string remove = m_strings.localizedString("MESSAGE_CONTEXT_SENSITIVE_MENU_DELETE");

    ContextMenu menu;
    // Read-only devices look at the focused row rather than the selection list, and may return an
    // empty menu instead of none.
    if (m_device.isReadOnly()) {
        const FileRow* current = rowAt(m_view->selectedRow());
        if (current != nullptr && isValue(*current, u"YES"))
            menu.items.push_back({decrypt, MenuAction::DecryptionSuccessFail});
        return menu;
    }
    if (selection.size() == 1) {
        const FileRow* row = rowAt(selection.front());
        if (row == nullptr)
            return std::nullopt;
        menu.items.push_back({open, MenuAction::OpenFile});
        // Only an exact "NO" offers encrypt; "YES", other text or no value offers decrypt.
        if (isValue(*row, u"NO"))
            menu.items.push_back({encrypt, MenuAction::EncryptionSuccessFail});
        else
            menu.items.push_back({decrypt, MenuAction::DecryptionSuccessFail});
        menu.items.push_back({remove, MenuAction::DeleteFileFolder});
        return menu;
    }
    const FileRow* first = rowAt(selection.front());
    if (first == nullptr)
        return std::nullopt;
    // A row index out of range counts as differing, which sends the selection to the mixed case.
    const bool allSame = std::all_of(selection.begin(), selection.end(), [&](int i) {
        const FileRow* r = rowAt(i);
        return r != nullptr && sameValue(r->encrypted, first->encrypted);
    });
    if (allSame) {
        // A shared "YES" offers decrypt; a shared "NO", other shared text or a shared absence
        // offers encrypt.
        if (isValue(*first, u"YES"))
            menu.items.push_back({decrypt, MenuAction::DecryptAllSelectedFiles});
        else
            menu.items.push_back({encrypt, MenuAction::EncryptAllSelectedFiles});
        menu.items.push_back({remove, MenuAction::DeleteFileFolder});
    } else {
        menu.items.push_back({encrypt, MenuAction::EncryptAllSelectedFiles});
        menu.items.push_back({decrypt, MenuAction::DecryptAllSelectedFiles});
        menu.items.push_back({remove, MenuAction::DeleteFileFolder});
    }
    return menu;
}

// Only OpenFile is acted on; each other action shows the not-available notice.
void TableViewController::perform(MenuAction action) {
    if (action == MenuAction::OpenFile)
        openFile();
    else
        commandNotAvailable();
}

// The device-default-password items depend only on m_passwords and are decided before the view is
// consulted. Without a view, every other title is enabled.
bool TableViewController::validateMenuItem(std::u16string_view title) {
    if (title == kMenuSuspendDDP)
        return m_passwords.isDeviceDefaultPasswordSet && !m_passwords.isDeviceDefaultPasswordSuspended;
    if (title == kMenuReinstateDDP)
        return m_passwords.isDeviceDefaultPasswordSuspended;
    if (m_view == nullptr)
        return true;
    m_selectedRowsIndexes = m_view->selectedRowIndexes();
    const auto& selection = m_selectedRowsIndexes;

    // Read-only devices disable adding, deleting and encrypting. Decrypt needs a selection and a
    // focused row whose Encrypted text is not "NO".
    if (m_device.isReadOnly()) {
        if (title == kMenuAddFilesFolders || title == kMenuDelete || title == kMenuEncrypt)
            return false;
        if (title == kMenuDecrypt) {
            const FileRow* current = rowAt(m_view->selectedRow());
            return !selection.empty() && current != nullptr && !isValue(*current, u"NO");
        }
        return true;
    }
    // With nothing selected, delete, encrypt and decrypt are off and every other title is on.
    if (selection.empty())
        return !(title == kMenuDelete || title == kMenuEncrypt || title == kMenuDecrypt);
    // For one row, an item is off only when the row already has the target value, so a row without
    // an Encrypted value enables both encrypt and decrypt.
    if (selection.size() == 1) {
        const FileRow* row = rowAt(selection.front());
        if (row != nullptr && title == kMenuEncrypt)
            return !isValue(*row, u"YES");
        if (row != nullptr && title == kMenuDecrypt)
            return !isValue(*row, u"NO");
        return true;
    }
    // With several rows, mixed or unreadable values enable both items, while a uniform value
    // enables decrypt only for "YES". For example, three rows that are all "NO" turn encrypt on
    // and decrypt off.
    if (title != kMenuEncrypt && title != kMenuDecrypt)
        return true;
    const FileRow* first = rowAt(selection.front());
    const bool differ = std::any_of(selection.begin(), selection.end(), [&](int i) {
        const FileRow* r = rowAt(i);
        return r == nullptr || first == nullptr || !sameValue(r->encrypted, first->encrypted);
    });
    if (differ)
        return true;
    const bool allYes = first != nullptr && isValue(*first, u"YES");
    return title == kMenuEncrypt ? !allYes : allYes;
}

// Joins three localized texts with blank lines and shows them in a sheet on the main window with
// an OK button.
void TableViewController::aboutDialogBoxInHelp() {
    const std::u16string text = m_strings.localizedString("MESSAGE_ABOUT_DLG_TITLE") + u"\n\n" +
                                m_strings.localizedString("MESSAGE_ABOUT_DLG_COPYRIGHT") + u"\n\n" +
                                m_strings.localizedString("MESSAGE_ABOUT_DLG_VERSION");
    okButtonDlgHandler about(text, m_strings.localizedString("OK_BUTTON", u"ok"));
    about.showCustomDlg(m_sheets, SheetParent::MainWindow);
}

void TableViewController::commandNotAvailable() {
    okButtonDlgHandler message(m_strings.localizedString("MESSAGE_COMMAND_NOT_AVAILABLE",
                                                         u"This command is not available in this version."),
                               m_strings.localizedString("OK_BUTTON", u"ok"));
    message.showCustomDlg(m_sheets, SheetParent::MainWindow);
}

// These commands only show the not-available notice.
void TableViewController::addFileFolder() {
    commandNotAvailable();
}
void TableViewController::removeFileFolder() {
    commandNotAvailable();
}
void TableViewController::encryptFileFolder() {
    commandNotAvailable();
}
void TableViewController::decryptFileFolder() {
    commandNotAvailable();
}
void TableViewController::setModifyDeviceDefaultPassword() {
    commandNotAvailable();
}
void TableViewController::suspendDeviceDefaultPassword() {
    commandNotAvailable();
}
void TableViewController::reinstateDeviceDefaultPassword() {
    commandNotAvailable();
}

// Opens the focused row, or the first selected row when none is focused. A folder is opened by
// storing its last path component on the session and posting kTableItemDoubleClicked for
// observers. An encrypted file ("YES") gets the not-available notice, and any other file goes to
// the desktop's default application.
void TableViewController::openFile() {
    if (m_view == nullptr)
        return;
    m_selectedRowsIndexes = m_view->selectedRowIndexes();
    if (m_selectedRowsIndexes.empty())
        return;
    const FileRow* row =
        rowAt(m_view->selectedRow() >= 0 ? m_view->selectedRow() : m_selectedRowsIndexes.front());
    if (row == nullptr)
        return;
    if (row->isFolder) {
        m_session.selectedItemInTableView = lastPathComponent(row->fullPath);
        m_session.nc.post(kTableItemDoubleClicked);
        return;
    }
    if (isValue(*row, u"YES")) {
        commandNotAvailable(); // decrypting to the temporary folder to open comes with the decryption flow
        return;
    }
    m_desktop.openWithDefaultApplication(row->fullPath);
}

} // namespace ferry::mac
