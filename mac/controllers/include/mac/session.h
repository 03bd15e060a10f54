// The state the controllers share for the life of the process, the notifications they send each other,
// and the few things they ask of the application itself (console lines, termination).
#pragma once

#include "app/program_files.h"
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::mac {

class OutlineViewNode;

// Names of the notifications the controllers post to each other (the payload is always empty).
inline constexpr std::string_view kOutlineSelectionChanged = "outlineSelectionChanged";
inline constexpr std::string_view kTableViewContentsChanged = "tableViewContentsChanged";
inline constexpr std::string_view kTableItemDoubleClicked = "tableItemDoubleClicked";

// Delivers a posted notification to its observers at once, in the order they registered.
class NotificationCenter {
public:
    using Token = std::size_t;

    Token addObserver(std::string_view name, std::function<void()> callback);
    void removeObserver(Token token);
    void post(std::string_view name);

private:
    struct Observer {
        Token token;
        std::string name;
        std::function<void()> callback;
    };
    std::vector<Observer> m_observers;
    Token m_next = 1;
};

// What the controllers ask of the application object.
class AppPort {
public:
    virtual ~AppPort() = default;
    // A diagnostic line for the console (standard error), without its line end.
    virtual void consoleLine(std::string_view line) = 0;
    // Ends the program with the given exit status once control returns to the event loop (before the
    // loop runs: as soon as start-up returns).
    virtual void terminate(int exitStatus) = 0;
};

struct Session {
    // Mount path of the bound drive (a folder, with --bind-folder); set once at start-up.
    std::string applicationRootPath;
    // The drive's own program files (the running program among them): walks pass them by, commands that
    // name one are refused. Known once the drive is bound.
    app::ProgramFiles programFiles;
    // True when the program was bound to a folder with --bind-folder: no removable-drive check.
    bool boundToFolder = false;
    // The tree node whose folder the table shows.
    std::shared_ptr<OutlineViewNode> selectedItem;
    // The name of the sub-folder most recently opened from the table.
    std::string selectedItemInTableView;
    // While true, tree nodes re-read their children instead of using the cached list.
    bool bTableViewChanged = false;
    // The NTFS notice is due when launching finishes.
    bool showNTFSMessage = false;
    // The private temporary folder (empty until start-up has made it).
    std::string tempLocation;
    // The root node of the tree (made again whenever bTableViewChanged is true).
    std::shared_ptr<OutlineViewNode> rootNode;

    NotificationCenter nc;
};

} // namespace ferry::mac
