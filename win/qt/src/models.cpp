/*
 * Builds the Qt models behind a file explorer: a flat table of one folder's entries and a folder
 * tree that loads on demand. The table fills its rows at once from a listing. It then gives copies
 * of those rows to a thread pool, which checks encryption and works out file types in batches.
 * Each batch is queued back to the model's thread, where a generation counter drops results that
 * belong to a folder since replaced, and a shared cancel flag stops the workers early. FileTypes
 * caches type names per extension under a mutex, and icons per icon name. The tree owns its Nodes
 * through unique_ptr and lists a node's subfolders only on its first fetchMore.
 */
#include "winqt/models.h"

#include "platform/folder_listing.h"
#include "platform/volume.h"
#include "win/messages.h"

#include <QFile>
#include <QLocale>
#include <QMimeDatabase>
#include <QMutex>
#include <QThread>

#include <algorithm>

namespace ferry::winqt {

namespace {

QString qs(std::u16string_view s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
// Turns raw file-system bytes into text with QFile::decodeName, the same decoding Qt uses for
// local file names.
QString displayName(const std::string& name) {
    return QFile::decodeName(QByteArray::fromStdString(name));
}

// Rows recognised per batch handed back to the GUI thread.
constexpr std::size_t kBatchSize = 512;

} // namespace

// ---- FileTypes ------------------------------------------------------------------------------------------

FileTypes::Type FileTypes::forExtension(const std::string& extension) {
    // The mutex and cache are function statics, so every caller shares them, including the pool
    // workers that call this at the same time.
    static QMutex mutex;
    static QHash<QString, Type> cache;
    // The key is lowercased, so "JPG" and "jpg" share one cache entry.
    const QString ext = QString::fromStdString(extension).toLower();
    {
        // The lock is held only for the lookup and the MIME query runs unlocked. Two threads may
        // therefore compute the same extension at once; the second insert stores an equal value.
        QMutexLocker lock(&mutex);
        const auto it = cache.constFind(ext);
        if (it != cache.constEnd())
            return *it;
    }
    Type t;
    QMimeType mime;
    // An empty extension skips the database and goes to the fallback name.
    if (!ext.isEmpty()) {
        static const QMimeDatabase db;
        // The database matches by file name, so a dummy name "x.<ext>" is built and the first
        // candidate is taken.
        const QList<QMimeType> types = db.mimeTypesForFileName(QStringLiteral("x.") + ext);
        if (!types.isEmpty())
            mime = types.first();
    }
    // A default MIME type, or one with no comment, counts as unknown.
    if (mime.isValid() && !mime.isDefault() && !mime.comment().isEmpty()) {
        t.name = mime.comment();
        t.iconName = mime.iconName();
        t.genericIconName = mime.genericIconName();
    } else {
        // The fallback gets the extension as passed, not lowercased, and leaves genericIconName
        // empty.
        t.name = qs(win::fallbackTypeName(extension));
        t.iconName = QStringLiteral("application-octet-stream");
    }
    QMutexLocker lock(&mutex);
    cache.insert(ext, t);
    return t;
}

FileTypes::Type FileTypes::forFolder() {
    // Built once on first use; a function-local static is initialised thread-safely.
    static const Type folder = [] {
        const QMimeDatabase db;
        const QMimeType mime = db.mimeTypeForName(QStringLiteral("inode/directory"));
        Type t;
        t.name = mime.isValid() ? mime.comment() : QStringLiteral("Folder");
        // Capitalises the first letter, so a comment "folder" shows as "Folder".
        if (!t.name.isEmpty())
            t.name[0] = t.name[0].toUpper();
        t.iconName = QStringLiteral("folder-blue"); // the theme's coloured folder; plain "folder" otherwise
        t.genericIconName = QStringLiteral("folder");
        return t;
    }();
    return folder;
}

// The cache is keyed on iconName alone, so a later call with the same iconName gets the first
// result whatever genericIconName it passes.
QIcon FileTypes::icon(const QString& iconName, const QString& genericIconName) {
    auto it = m_icons.find(iconName);
    if (it != m_icons.end())
        return *it;
    QIcon icon = QIcon::fromTheme(iconName);
    if (icon.isNull() && !genericIconName.isEmpty())
        icon = QIcon::fromTheme(genericIconName);
    // Last resort: the octet-stream theme icon, or text-x-generic when the theme lacks that.
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("application-octet-stream"),
                                QIcon::fromTheme(QStringLiteral("text-x-generic")));
    m_icons.insert(iconName, icon);
    return icon;
}

// ---- CFileListModel -------------------------------------------------------------------------------------

CFileListModel::CFileListModel(QObject* parent) : QAbstractTableModel(parent) {
    // Uses at least two threads even when idealThreadCount reports one.
    m_pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
}

// Cancelling first makes the workers stop at their next check, so waitForDone returns soon and no
// worker outlives the model.
CFileListModel::~CFileListModel() {
    cancelWork();
    m_pool.waitForDone();
}

// Each run gets its own flag. Raising it and then dropping the model's reference leaves old
// workers holding a raised flag, while the next run starts with a fresh one.
void CFileListModel::cancelWork() {
    if (m_cancel)
        m_cancel->store(true);
    m_cancel.reset();
}

void CFileListModel::clear() {
    cancelWork();
    beginResetModel();
    m_rows.clear();
    m_folder.clear();
    m_pending = 0;
    // Bumping the generation makes applyBatch ignore any batch already queued for the old folder.
    ++m_generation;
    endResetModel();
}

// The listing runs on the calling thread. If it reports a nonzero error, its rows still replace
// the model's, but no recognition starts and filled is never emitted.
bool CFileListModel::setFolder(const std::string& folder, int* error) {
    cancelWork();
    win::FolderRows listing = win::CKVExplorerDoc::listRows(folder);
    beginResetModel();
    ++m_generation;
    m_folder = folder;
    m_rows.clear();
    m_rows.reserve(listing.rows.size());
    for (auto& f : listing.rows) {
        Row r;
        r.display = displayName(f.name);
        r.file = std::move(f);
        m_rows.push_back(std::move(r));
    }
    // Counts rows still awaiting facts; applyBatch counts down and emits filled at zero.
    m_pending = static_cast<int>(m_rows.size());
    endResetModel();
    if (error != nullptr)
        *error = listing.error;
    if (listing.error != 0)
        return false;
    // With no rows, no batch will ever arrive, so filled is emitted here.
    if (m_rows.empty()) {
        emit filled();
        return true;
    }

    // The slow facts, off the GUI thread: every worker takes the next batch until none is left.
    struct Job {
        // Workers get their own copies of the rows, so m_rows is only ever touched on the model's
        // thread.
        std::vector<win::FileRow> rows;
        std::uint32_t sectorSize = platform::kDefaultSectorSize;
        // Shared cursor from which each worker claims its next batch.
        std::atomic<std::size_t> next{0};
    };
    auto job = std::make_shared<Job>();
    job->rows.reserve(m_rows.size());
    for (const auto& r : m_rows)
        job->rows.push_back(r.file);
    job->sectorSize = win::folderSectorSize(folder, platform::systemVolumeInfo());
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    const auto cancel = m_cancel;
    const quint64 generation = m_generation;
    // One worker per batch, up to the pool size. For example, 1300 rows make (1300+511)/512 = 3
    // batches, so 3 workers start even with 8 threads.
    const int workers = std::min<int>(m_pool.maxThreadCount(),
                                      static_cast<int>((job->rows.size() + kBatchSize - 1) / kBatchSize));
    for (int w = 0; w < workers; ++w) {
        m_pool.start([this, job, cancel, generation] {
            for (;;) {
                if (cancel->load())
                    return;
                // fetch_add claims a batch and may run past the end, which the check below
                // catches. With 1300 rows the claims are 0, 512 and 1024; the next claim gets 1536
                // and returns.
                const std::size_t begin = job->next.fetch_add(kBatchSize);
                if (begin >= job->rows.size())
                    return;
                // The last batch is shorter: for 1300 rows it covers 1024..1299, 276 rows.
                const std::size_t end = std::min(begin + kBatchSize, job->rows.size());
                std::vector<Fact> facts;
                facts.reserve(end - begin);
                // Cancel is checked per row, so a batch can stop partway.
                for (std::size_t i = begin; i < end && !cancel->load(); ++i) {
                    win::FileRow& row = job->rows[i];
                    // Only rows still Pending are checked for encryption; others keep the
                    // recognition the listing gave them.
                    if (row.recognition == win::Recognition::Pending)
                        row.recognition = win::isEncryptedFile(row.path, job->sectorSize)
                                              ? win::Recognition::Encrypted
                                              : win::Recognition::Plain;
                    const FileTypes::Type type = row.isFolder
                                                     ? FileTypes::forFolder()
                                                     : FileTypes::forExtension(win::typeExtension(row));
                    // The index matches m_rows because job->rows was copied in the same order, and
                    // the generation check rejects it if m_rows has been replaced.
                    facts.push_back({static_cast<int>(i), row.recognition, type});
                }
                // A cancelled or partial batch is never sent.
                if (cancel->load())
                    return;
                // The model lives until every worker is done (its destructor waits), and the call is
                // dropped if the folder changed meanwhile.
                QMetaObject::invokeMethod(
                    this, [this, generation, facts = std::move(facts)] { applyBatch(generation, facts); },
                    Qt::QueuedConnection);
            }
        });
    }
    return true;
}

// Drops stale or empty batches, copies each fact into its row, and tracks the lowest and highest
// row so that one dataChanged covers the batch across every column.
void CFileListModel::applyBatch(quint64 generation, const std::vector<Fact>& facts) {
    if (generation != m_generation || facts.empty())
        return;
    int first = facts.front().row, last = first;
    for (const Fact& f : facts) {
        Row& r = m_rows[static_cast<std::size_t>(f.row)];
        r.file.recognition = f.recognition;
        r.typeName = f.type.name;
        r.iconName = f.type.iconName;
        r.genericIconName = f.type.genericIconName;
        first = std::min(first, f.row);
        last = std::max(last, f.row);
    }
    // When this reaches zero, every row has its facts.
    m_pending -= static_cast<int>(facts.size());
    emit dataChanged(index(first, 0), index(last, ColumnCount - 1));
    if (m_pending == 0)
        emit filled();
}

// Linear scan that returns the first row whose path matches exactly, or -1.
int CFileListModel::rowOfPath(const std::string& path) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].file.path == path)
            return static_cast<int>(i);
    return -1;
}

int CFileListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CFileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
    // A row past the end yields an empty value rather than an index fault.
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()))
        return {};
    const Row& r = m_rows[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (column) {
        case ColName:
            return r.display;
        case ColSize:
            // Folders show no size.
            if (r.file.isFolder)
                return QString();
            // The size goes through win::sizeInKilobytes and gets locale digit grouping, e.g.
            // "1,024 KB".
            return QLocale().toString(static_cast<qulonglong>(win::sizeInKilobytes(r.file.size))) +
                   QStringLiteral(" KB");
        case ColType:
            return r.typeName;
        case ColDate:
            return qs(win::dateText(r.file.modified));
        case ColEncrypted:
            return qs(win::encryptedText(r.file));
        default:
            return {};
        }
    }
    if (role == Qt::DecorationRole && column == ColName) {
        // Before its batch arrives a row has no iconName: folders still show the folder icon, and
        // files show none.
        if (r.iconName.isEmpty())
            return r.file.isFolder
                       ? m_types.icon(FileTypes::forFolder().iconName, FileTypes::forFolder().genericIconName)
                       : QVariant();
        return m_types.icon(r.iconName, r.genericIconName);
    }
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignVCenter | (column == ColSize ? Qt::AlignRight : Qt::AlignLeft));
    if (role == Qt::ToolTipRole && column == ColName)
        return QFile::decodeName(QByteArray::fromStdString(r.file.path));
    return {};
}

QVariant CFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal headers have text.
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case ColName:
            return qs(win::text::kColumnName);
        case ColSize:
            return qs(win::text::kColumnSize);
        case ColType:
            return qs(win::text::kColumnType);
        case ColDate:
            return qs(win::text::kColumnDate);
        case ColEncrypted:
            return qs(win::text::kColumnEncrypted);
        default:
            return {};
        }
    }
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignVCenter | (section == ColSize ? Qt::AlignRight : Qt::AlignLeft));
    return {};
}

// ---- CDirTreeModel --------------------------------------------------------------------------------------

struct CDirTreeModel::Node {
    QString label;
    std::string path;
    // Non-owning link back; the parent's children vector owns this node.
    Node* parent = nullptr;
    // This node's index among its parent's children, used when building its QModelIndex.
    int row = 0;
    // True once subfolders have been listed, even if none were found.
    bool loaded = false;
    // Guess used for the expand button before the node is loaded.
    bool hasSubfolders = false;
    std::vector<std::unique_ptr<Node>> children;
};

// An invisible root whose children are the top-level items. It is marked loaded so that fetchMore
// never lists it.
CDirTreeModel::CDirTreeModel(QObject* parent) : QAbstractItemModel(parent), m_root(std::make_unique<Node>()) {
    m_root->loaded = true;
    m_folderIcon =
        QIcon::fromTheme(QStringLiteral("folder-blue"), QIcon::fromTheme(QStringLiteral("folder")));
    m_driveIcon = QIcon::fromTheme(QStringLiteral("drive-removable-media-usb"),
                                   QIcon::fromTheme(QStringLiteral("drive-removable-media")));
}

CDirTreeModel::~CDirTreeModel() = default;

void CDirTreeModel::reset(const std::string& root, const QString& label) {
    beginResetModel();
    m_root->children.clear();
    // An empty root leaves the tree with no items.
    if (!root.empty()) {
        auto node = std::make_unique<Node>();
        node->label = label;
        node->path = root;
        node->parent = m_root.get();
        node->hasSubfolders = true; // the root always shows its expand button
        m_root->children.push_back(std::move(node));
    }
    endResetModel();
}

QModelIndex CDirTreeModel::rootIndex() const {
    return m_root->children.empty() ? QModelIndex() : createIndex(0, 0, m_root->children.front().get());
}

CDirTreeModel::Node* CDirTreeModel::nodeOf(const QModelIndex& index) const {
    // An invalid index stands for the invisible root.
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : m_root.get();
}

std::string CDirTreeModel::pathOf(const QModelIndex& index) const {
    return index.isValid() ? nodeOf(index)->path : std::string();
}

// Walks down from the root, loading each level on the way. For root "/media/usb" and path
// "/media/usb/a/b", the prefix is "/media/usb/", and the steps "/media/usb/a" then
// "/media/usb/a/b" are matched against child paths. A path outside the root, or a step with no
// match, gives an invalid index.
QModelIndex CDirTreeModel::indexOfPath(const std::string& path) {
    QModelIndex at = rootIndex();
    if (!at.isValid())
        return {};
    const std::string& root = nodeOf(at)->path;
    if (path == root)
        return at;
    // A root of "/" already ends in a slash, so it is used as the prefix unchanged.
    const std::string prefix = root == "/" ? root : root + "/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return {};
    std::size_t pos = prefix.size();
    while (pos < path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string step = path.substr(0, slash);
        if (canFetchMore(at))
            fetchMore(at);
        Node* node = nodeOf(at);
        QModelIndex found;
        for (const auto& child : node->children)
            if (child->path == step)
                found = createIndex(child->row, 0, child.get());
        if (!found.isValid())
            return {};
        at = found;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return at;
}

// The loaded folders, parents before their children.
std::vector<const CDirTreeModel::Node*> CDirTreeModel::loadedNodes() const {
    // Depth-first walk on a stack. An unloaded node is skipped together with its whole subtree,
    // and a node enters out before any of its children.
    std::vector<const Node*> out, stack;
    for (const auto& c : m_root->children)
        stack.push_back(c.get());
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (!n->loaded)
            continue;
        out.push_back(n);
        for (const auto& c : n->children)
            stack.push_back(c.get());
    }
    return out;
}

std::vector<std::string> CDirTreeModel::loadedFolders() const {
    std::vector<std::string> out;
    for (const Node* n : loadedNodes())
        out.push_back(n->path);
    return out;
}

// Gives children only for a loaded node; for an unloaded or unknown path it returns empty.
std::vector<std::string> CDirTreeModel::loadedChildren(const std::string& path) const {
    std::vector<std::string> out;
    for (const Node* n : loadedNodes())
        if (n->path == path)
            for (const auto& c : n->children)
                out.push_back(c->path);
    return out;
}

QModelIndex CDirTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0)
        return {};
    const Node* p = nodeOf(parent);
    if (row >= static_cast<int>(p->children.size()))
        return {};
    return createIndex(row, 0, p->children[static_cast<std::size_t>(row)].get());
}

QModelIndex CDirTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid())
        return {};
    const Node* n = nodeOf(child);
    // Top-level nodes report no parent, as the invisible root has no index.
    if (n->parent == nullptr || n->parent == m_root.get())
        return {};
    return createIndex(n->parent->row, 0, n->parent);
}

int CDirTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return 0;
    return static_cast<int>(nodeOf(parent)->children.size());
}

int CDirTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant CDirTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const Node* n = nodeOf(index);
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return n->label;
    if (role == Qt::DecorationRole)
        return n->parent == m_root.get() ? m_driveIcon : m_folderIcon;
    if (role == Qt::ToolTipRole)
        return QFile::decodeName(QByteArray::fromStdString(n->path));
    return {};
}

// Before loading, the hasSubfolders guess lets the view draw an expand arrow without listing the
// folder.
bool CDirTreeModel::hasChildren(const QModelIndex& parent) const {
    const Node* n = nodeOf(parent);
    if (n->loaded)
        return !n->children.empty();
    return n->hasSubfolders;
}

bool CDirTreeModel::canFetchMore(const QModelIndex& parent) const {
    // The invisible root never fetches.
    return parent.isValid() && !nodeOf(parent)->loaded;
}

void CDirTreeModel::fetchMore(const QModelIndex& parent) {
    Node* n = nodeOf(parent);
    if (n->loaded)
        return;
    // Marked loaded before listing, so an empty result is not listed again.
    n->loaded = true;
    const std::vector<std::string> folders = win::CKVExplorerDoc::subfolders(n->path);
    if (folders.empty()) {
        // Makes the view ask hasChildren again, which now returns false.
        emit dataChanged(parent, parent); // no expand button any more
        return;
    }
    beginInsertRows(parent, 0, static_cast<int>(folders.size()) - 1);
    int row = 0;
    for (const auto& path : folders) {
        auto child = std::make_unique<Node>();
        child->path = path;
        // The label is the last path component; a path with no slash gives npos + 1 = 0 and uses
        // the whole path.
        child->label = displayName(path.substr(path.find_last_of('/') + 1));
        child->parent = n;
        child->row = row++;
        // Each new child is probed once for subfolders, which sets its expand button.
        child->hasSubfolders = platform::hasSubfolder(path);
        n->children.push_back(std::move(child));
    }
    endInsertRows();
}

} // namespace ferry::winqt
