// The program's open panel: a folder's contents in a list the user moves through (double click or Return
// opens a folder, "Up" and "Home" go back, the location field takes a typed path), choosing files,
// folders or both, one or several. A folders-only panel chooses the selected folder, or the folder shown
// when nothing is selected. A choice the panel's owner refuses keeps it up (the owner says why).
#pragma once

#include "mac/sheets.h"

#include <QDialog>

#include <string>
#include <vector>

class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;

namespace ferry::macqt {

class OpenPanelDialog : public QDialog {
    Q_OBJECT
public:
    OpenPanelDialog(const mac::OpenPanel& panel, QWidget* parent, const QString& startFolder);

    // Shows this folder's contents; false when it is not a readable folder.
    bool setFolder(const QString& path);
    QString folder() const { return m_folder; }
    // What OK would choose now (paths as the file system spells them).
    std::vector<std::string> currentChoice() const;
    // Selects the entries with these names in the folder shown (they must have been listed).
    void selectNames(const QStringList& names);

    QTreeView* view() const { return m_view; }
    QFileSystemModel* model() const { return m_model; }

    void accept() override;

signals:
    // The folder shown has been read.
    void folderLoaded(const QString& path);

private:
    void activated(const QModelIndex& index);
    void updateAcceptButton();

    const mac::OpenPanel& m_panel;
    QFileSystemModel* m_model = nullptr;
    QTreeView* m_view = nullptr;
    QLineEdit* m_location = nullptr;
    QPushButton* m_up = nullptr;
    QPushButton* m_accept = nullptr;
    QString m_folder;
};

} // namespace ferry::macqt
