// The explorer views' models: the folder tree of the bound drive and the file list of one folder, over the
// document's own rows. The list is filled in two steps: the rows at once (names, sizes, dates, in the
// platform's order), then the "Encrypted" column, the types and the icons as worker threads recognise the
// files, in batches, so the window stays responsive in big folders.
#pragma once

#include "win/explorer_doc.h"

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ferry::winqt {

// Icons and type names by extension, from the desktop's MIME database and icon theme.
class FileTypes {
public:
    struct Type {
        QString name;            // "PDF document"; "XYZ File" when the database knows none
        QString iconName;        // the theme's icon name
        QString genericIconName; // the theme's name for the type's family, when it lacks the first
    };
    // Thread-safe: workers ask it.
    static Type forExtension(const std::string& extension);
    static Type forFolder();
    // GUI thread only: the icon for a theme name, cached.
    QIcon icon(const QString& iconName, const QString& genericIconName = {});

private:
    QHash<QString, QIcon> m_icons;
};

class CFileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColName, ColSize, ColType, ColDate, ColEncrypted, ColumnCount };

    explicit CFileListModel(QObject* parent = nullptr);
    ~CFileListModel() override;

    // Lists `folder` (rows at once, recognition in the background). False when the folder could not be
    // read: the list is then empty and `error` holds errno.
    bool setFolder(const std::string& folder, int* error = nullptr);
    void clear();
    const std::string& folder() const { return m_folder; }

    const win::FileRow& row(int r) const { return m_rows[static_cast<std::size_t>(r)].file; }
    int rowOfPath(const std::string& path) const;
    // True once every row has its recognition, type and icon.
    bool isComplete() const { return m_pending == 0; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    // Every row of the current folder has its recognition, type and icon.
    void filled();

private:
    struct Row {
        win::FileRow file;
        QString display;
        QString typeName;
        QString iconName;
        QString genericIconName;
    };
    struct Fact {
        int row;
        win::Recognition recognition;
        FileTypes::Type type;
    };
    void applyBatch(quint64 generation, const std::vector<Fact>& facts);
    void cancelWork();

    std::string m_folder;
    std::vector<Row> m_rows;
    int m_pending = 0;
    quint64 m_generation = 0;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    QThreadPool m_pool;
    mutable FileTypes m_types;
};

// The folder tree: one root item (the bound drive), folders only below it, loaded when expanded.
class CDirTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit CDirTreeModel(QObject* parent = nullptr);
    ~CDirTreeModel() override;

    // Empties the tree and, unless `root` is empty, inserts the root item labelled `label`.
    void reset(const std::string& root, const QString& label);
    QModelIndex rootIndex() const;
    std::string pathOf(const QModelIndex& index) const;
    // The item of `path`, loading the folders on the way; invalid when it is not in the tree.
    QModelIndex indexOfPath(const std::string& path);
    // The folders whose children are loaded (to watch them).
    std::vector<std::string> loadedFolders() const;
    // The children of a loaded folder, as paths (none for a folder not loaded).
    std::vector<std::string> loadedChildren(const std::string& path) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    struct Node;
    Node* nodeOf(const QModelIndex& index) const;
    std::vector<const Node*> loadedNodes() const;
    std::unique_ptr<Node> m_root;
    QIcon m_folderIcon;
    QIcon m_driveIcon;
};

} // namespace ferry::winqt
