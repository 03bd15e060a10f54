// The questions of decryption, encryption and the device default password, as dialogs: the password
// prompt (CLRSUPasswordDlg) with its attempts and lock-out, the encryption options (CLRSUEncryptDlg) with
// the certificate list, the device default password (CDefaultPassword) and the copy-in choice (CKVOptions).
// Each is built from the request of the UI port and gives back its answer; passwords leave their fields
// as soon as they are read, into wiping buffers, and the fields are emptied.
#pragma once

#include "win/ui_port.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QFileDialog>
#include <QTimer>

#include <functional>

#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeView;

namespace ferry::winqt {

// ---- CLRSUPasswordDlg ---------------------------------------------------------------------------------

class CLRSUPasswordDlg : public QDialog {
    Q_OBJECT
public:
    explicit CLRSUPasswordDlg(const win::PasswordPromptRequest& request, QWidget* parent = nullptr);
    ~CLRSUPasswordDlg() override;

    win::PasswordPromptAnswer answer() const;
    bool isLocked() const { return m_timer.isActive(); }
    QString statusText() const;

    // The lock-out's tick (tests shorten it; a second otherwise).
    void setTickInterval(int milliseconds) { m_timer.setInterval(milliseconds); }

private:
    void setControlsEnabled(bool enabled);
    void tick();
    void takeAnswer(win::PasswordPromptAction action);

    win::PasswordPromptRequest m_request;
    QLabel* m_passwordLabel = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_smartCard = nullptr;
    QCheckBox* m_makeDefault = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_ok = nullptr;
    QTimer m_timer;
    int m_count = 0;
    win::PasswordPromptAnswer m_answer;
};

// ---- CLRSUEncryptDlg ----------------------------------------------------------------------------------

// A table of rows, each with a check box: the rows, which are ticked, and the counts of a flat table.
template <class Row> class CheckedRowsModel : public QAbstractTableModel {
public:
    CheckedRowsModel(std::vector<Row> rows, int columns, QObject* parent)
        : QAbstractTableModel(parent), m_rows(std::move(rows)), m_ticked(m_rows.size(), false),
          m_columns(columns) {}
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : m_columns;
    }
    std::vector<std::size_t> ticked() const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < m_ticked.size(); ++i)
            if (m_ticked[i])
                out.push_back(i);
        return out;
    }
    const Row& row(int r) const { return m_rows[static_cast<std::size_t>(r)]; }

    // The check box sits in the first column.
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags f = QAbstractTableModel::flags(index);
        if (index.isValid() && index.column() == 0)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole)
            return false;
        m_ticked[static_cast<std::size_t>(index.row())] = value.toInt() == Qt::Checked;
        emit dataChanged(index, index, {Qt::CheckStateRole});
        tickChanged();
        return true;
    }

protected:
    // Told after the user ticked or cleared a row.
    virtual void tickChanged() {}

    std::vector<Row> m_rows;
    std::vector<bool> m_ticked;
    int m_columns;
};

// The certificate list: a check box per row and the columns "Common Name", "Issuer", "Expiration Date".
class CCertificateListModel : public CheckedRowsModel<win::CertificateChoice> {
    Q_OBJECT
public:
    enum Column { ColSelect, ColCommonName, ColIssuer, ColExpiration, ColumnCount };

    explicit CCertificateListModel(std::vector<win::CertificateChoice> rows, QObject* parent = nullptr);
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};

class CLRSUEncryptDlg : public QDialog {
    Q_OBJECT
public:
    CLRSUEncryptDlg(const win::EncryptOptionsRequest& request, win::EncryptOptionsCheck check,
                    QWidget* parent = nullptr);
    ~CLRSUEncryptDlg() override;

    win::EncryptOptionsAnswer answer() const;
    CCertificateListModel* certificateModel() const { return m_model; }

    // How a rejection is shown (the program's message window, unless a test looks on).
    void setMessageShower(std::function<void(const win::Message&)> show) { m_show = std::move(show); }

private:
    void finish(win::EncryptOptionsAction action);
    void viewDetails();
    void updateBlank();

    win::EncryptOptionsRequest m_request;
    win::EncryptOptionsCheck m_check;
    std::function<void(const win::Message&)> m_show;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirm = nullptr;
    QCheckBox* m_blank = nullptr;
    QCheckBox* m_makeDefault = nullptr;
    QCheckBox* m_sameForAll = nullptr;
    QRadioButton* m_aes128 = nullptr;
    QRadioButton* m_aes256 = nullptr;
    QTreeView* m_list = nullptr;
    CCertificateListModel* m_model = nullptr;
    QPushButton* m_details = nullptr;
    win::EncryptOptionsAnswer m_answer;
};

// ---- CDefaultPassword ---------------------------------------------------------------------------------

class CDefaultPassword : public QDialog {
    Q_OBJECT
public:
    CDefaultPassword(const win::DefaultPasswordRequest& request, win::DefaultPasswordCheck check,
                     QWidget* parent = nullptr);
    ~CDefaultPassword() override;

    win::DefaultPasswordAnswer answer() const;
    void setMessageShower(std::function<void(const win::Message&)> show) { m_show = std::move(show); }

private:
    void tryAccept();

    win::DefaultPasswordCheck m_check;
    std::function<void(const win::Message&)> m_show;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirm = nullptr;
    win::DefaultPasswordAnswer m_answer;
};

// ---- CKVOptions ---------------------------------------------------------------------------------------

class CKVOptions : public QDialog {
    Q_OBJECT
public:
    explicit CKVOptions(win::CopyInChoice previous, QWidget* parent = nullptr);
    win::CopyInChoice choice() const;

private:
    QRadioButton* m_encrypt = nullptr;
    QRadioButton* m_dontEncrypt = nullptr;
};

// A password field's text into a wiping buffer; takePassword also empties the field.
SecureWString readPassword(const QLineEdit* field);
SecureWString takePassword(QLineEdit* field);

// ---- CEncryptOnClose ---------------------------------------------------------------------------------

// The files copied onto the drive in plain: a check box per row, the columns "Unencrypted
// File(s)/Folder(s)" and "Type" ("File" or "File Folder").
class CUnencryptedListModel : public CheckedRowsModel<win::UnencryptedItem> {
    Q_OBJECT
public:
    enum Column { ColName, ColType, ColumnCount };
    explicit CUnencryptedListModel(std::vector<win::UnencryptedItem> rows, QObject* parent = nullptr);
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void tickAll(bool ticked);
    bool allTicked() const;

signals:
    void tickedChanged();

private:
    void tickChanged() override { emit tickedChanged(); }
};

class CEncryptOnClose : public QDialog {
    Q_OBJECT
public:
    explicit CEncryptOnClose(const std::vector<win::UnencryptedItem>& items, QWidget* parent = nullptr);
    win::EncryptOnCloseAnswer answer() const;
    CUnencryptedListModel* model() const { return m_model; }

private:
    CUnencryptedListModel* m_model = nullptr;
    QCheckBox* m_selectAll = nullptr;
};

// ---- CSelectDialog ------------------------------------------------------------------------------------

// "Add Files and Folders": a file dialog in which files and folders are selected together; "&Add" takes
// the items selected in its file view and the names typed into its name field (a quoted list is split at
// the quotes).
class CSelectDialog : public QFileDialog {
    Q_OBJECT
public:
    explicit CSelectDialog(const QString& startFolder, QWidget* parent = nullptr);
    // The chosen items, full paths, once "&Add" was pressed.
    const QStringList& chosen() const { return m_chosen; }
    // The names of a typed list: "a b" is one name; "\"a\" \"b\"" are two.
    static QStringList splitTypedNames(const QString& typed);

public slots:
    void accept() override;

private:
    QStringList m_chosen;
};

} // namespace ferry::winqt
