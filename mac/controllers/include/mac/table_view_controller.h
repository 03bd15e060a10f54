// The file table: the rows of the folder the tree has selected, the column sorting, clicks, the context
// menu, the enabling of the main menu, and the device properties of the bound drive. The table itself is
// reached through TableViewPort, so every rule here runs without widgets.
#pragma once

#include "mac/device.h"
#include "mac/file_row.h"
#include "mac/session.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"
#include "mac/workspace.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::mac {

class TableViewPort {
public:
    virtual ~TableViewPort() = default;
    // The rows are about to change; reloadData follows.
    virtual void rowsWillChange() = 0;
    virtual void reloadData() = 0;
    // Selected rows in ascending order.
    virtual std::vector<int> selectedRowIndexes() const = 0;
    // The most recently selected row that is still selected; -1 when none.
    virtual int selectedRow() const = 0;
    // Selects exactly these rows.
    virtual void selectRowIndexes(const std::vector<int>& rows) = 0;
    virtual void deselectAll() = 0;
    virtual void makeFirstResponder() = 0;
    // Shows which column the rows are ordered by and whether that order was reversed.
    virtual void showSortColumn(std::string_view column, bool reversed) = 0;
};

// Main-menu item titles the enabling rules name.
inline constexpr std::u16string_view kMenuAddFilesFolders = u"Add Files/Folders";
inline constexpr std::u16string_view kMenuDelete = u"Delete";
inline constexpr std::u16string_view kMenuEncrypt = u"Encrypt";
inline constexpr std::u16string_view kMenuDecrypt = u"Decrypt";
inline constexpr std::u16string_view kMenuSuspendDDP = u"Suspend Device Default Password";
inline constexpr std::u16string_view kMenuReinstateDDP = u"Reinstate Device Default Password";

// What a context-menu item runs.
enum class MenuAction {
    OpenFile,
    EncryptionSuccessFail, // encrypt the selection, with progress and result
    DecryptionSuccessFail, // decrypt the selection, with progress and result
    DeleteFileFolder,
    EncryptAllSelectedFiles, // the bare flows of a multi-row selection
    DecryptAllSelectedFiles,
};

struct ContextMenuItem {
    std::u16string title;
    MenuAction action;
    bool operator==(const ContextMenuItem&) const = default;
};

struct ContextMenu {
    std::u16string title = u" Contextual Menu";
    std::vector<ContextMenuItem> items;
};

// The session passwords' state that the menus consult (the device default password is active or
// suspended).
struct SessionPasswordState {
    bool isDeviceDefaultPasswordSet = false;
    bool isDeviceDefaultPasswordSuspended = false;
};

class TableViewController {
public:
    TableViewController(Session& session, const Workspace& workspace, Desktop& desktop,
                        const StringTable& strings, SheetPort& sheets, AppPort& app);
    ~TableViewController();
    TableViewController(const TableViewController&) = delete;
    TableViewController& operator=(const TableViewController&) = delete;

    // The view is loaded: device properties, the crypto module's set-up, and the first rows.
    void viewDidLoad(TableViewPort& view);

    void setFilesForTableView();
    int numberOfRowsInTableView() const { return static_cast<int>(m_fileRecords.size()); }
    const std::vector<FileRow>& fileRecords() const { return m_fileRecords; }
    // The text of the cell of a column (by identifier) in a row; none when the row has no value.
    std::optional<std::u16string> objectValue(std::string_view column, int row) const;

    // A click on a column header: ascending by that column, or the order reversed when it was the
    // column clicked last; the selected rows stay selected, found by name.
    void didClickTableColumn(std::string_view column);
    const std::optional<std::string>& columnPreviouslyClicked() const { return m_columnPreviouslyClicked; }

    // A single click; with the Control key held it asks for the context menu (none when no row is
    // selected).
    std::optional<ContextMenu> doSingleClick(bool controlKey);
    void doDoubleClick();
    std::optional<ContextMenu> encryptdecryptMenu();
    void perform(MenuAction action);

    // Main-menu enabling, by item title.
    bool validateMenuItem(std::u16string_view title);

    // Main-menu actions.
    void aboutDialogBoxInHelp();
    void addFileFolder();
    void removeFileFolder();
    void encryptFileFolder();
    void decryptFileFolder();
    void setModifyDeviceDefaultPassword();
    void suspendDeviceDefaultPassword();
    void reinstateDeviceDefaultPassword();

    // Opens the selected row: a folder in the tree, a plain file with its application.
    void openFile();

    const DeviceProperties& device() const { return m_device; }
    const SessionPasswordState& passwords() const { return m_passwords; }
    SessionPasswordState& passwords() { return m_passwords; }
    const std::optional<RSCryptoLib::SetupResult>& cryptoSetup() const { return m_cryptoSetup; }

private:
    void sortRowsAscending(std::string_view column);
    void commandNotAvailable();
    const FileRow* rowAt(int index) const;

    Session& m_session;
    const Workspace& m_workspace;
    Desktop& m_desktop;
    const StringTable& m_strings;
    SheetPort& m_sheets;
    AppPort& m_app;
    TableViewPort* m_view = nullptr;

    DeviceProperties m_device;
    std::optional<RSCryptoLib::SetupResult> m_cryptoSetup;
    SessionPasswordState m_passwords;
    std::vector<FileRow> m_fileRecords;
    std::vector<int> m_selectedRowsIndexes; // the selection snapshot of the last command
    std::optional<std::string> m_columnPreviouslyClicked;
    std::vector<NotificationCenter::Token> m_observers;
};

} // namespace ferry::mac
