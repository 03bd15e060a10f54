// The device default password's two File menu commands: "Set/Modify Device &Default Password" (the
// CDefaultPassword dialog with the rule summary; a password that passes the rules is put in force for the
// rest of the session) and the Suspend/Reinstate toggle. The value lives only in the session's memory.
#pragma once

#include "win/commands.h"
#include "win/explorer_app.h"
#include "win/ui_port.h"

namespace ferry::win {

class DefaultPasswordWorkflow {
public:
    DefaultPasswordWorkflow(CKVExplorerApp& app, UiPort& ui);

    // Set/Modify: true when a new value was put in force.
    bool setOrModify();
    // Suspend when in force, reinstate when suspended; nothing when none was ever set.
    void toggle();
    // The two menu items as they stand now.
    DefaultPasswordMenuState menuState() const;

private:
    CKVExplorerApp& m_app;
    UiPort& m_ui;
};

} // namespace ferry::win
