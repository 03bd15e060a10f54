/*
 * Holds the fixed menu command table and works out which file, folder and default-password menu
 * items are enabled. Each table entry pairs a command id with a label, where '&' marks the
 * mnemonic, and its keyboard shortcuts. The enabled states come from device and selection facts.
 * Lookups go through a function-local static array. withoutMnemonic turns a label into plain text
 * for places that show no accelerator.
 */
#include "win/commands.h"

#include <array>
#include <stdexcept>
#include <string>

namespace ferry::win {

namespace {

// Built once, on first use. commandInfo searches it in order, so only the first entry with a given
// id is ever returned.
const std::array<CommandInfo, 17>& table() {
    static const std::array<CommandInfo, 17> commands{{
        {Command::Open, u"&Open", {}},
        {Command::EncryptFolder, u"&Encrypt Folder", {}},
        {Command::DecryptFolder, u"&Decrypt to location...", {}},
        {Command::Delete, kFolderDeleteText, {}},
        {Command::Encrypt, u"&Encrypt", {}},
        {Command::DecryptFiles, u"&Decrypt to location...", {}},
        {Command::AddFiles, u"&Add Files/Folders", {"Ctrl+F"}},
        {Command::SetDefaultPassword, u"Set/Modify Device &Default Password", {}},
        {Command::ToggleDefaultPassword, kSuspendDefaultText, {}},
        {Command::Refresh, u"&Refresh", {"F5"}},
        {Command::Exit, u"E&xit", {"Alt+X"}},
        {Command::Paste, u"&Paste", {"Ctrl+V", "Shift+Ins"}},
        {Command::ToggleLogoBar, u"&LUM Logo", {}},
        {Command::ToggleStatusBar, u"&Status Bar", {}},
        {Command::Split, u"S&plit", {}},
        {Command::Help, u"Removable Storage Access Utility Help", {"Ctrl+H"}},
        {Command::About, u"&About the Removable Storage Access Utility...", {"Ctrl+G"}},
    }};
    return commands;
}

} // namespace

// Linear search over the 17 entries. An id missing from the table throws std::out_of_range instead
// of returning a default.
const CommandInfo& commandInfo(Command id) {
    for (const auto& c : table())
        if (c.id == id)
            return c;
    throw std::out_of_range("unknown command");
}

// On an optical device, removal and encryption are switched off and decrypt keeps the struct's
// default. Otherwise decrypt follows whether any selected file is encrypted, and encrypt follows
// whether any is plain.
FileMenuState fileMenuState(bool opticalDevice, bool anyEncrypted, bool anyPlain) {
    FileMenuState s;
    if (opticalDevice) {
        s.remove = false;
        s.encrypt = false;
        return s;
    }
    s.decrypt = anyEncrypted;
    s.encrypt = anyPlain;
    return s;
}

FolderMenuState folderMenuState(bool opticalDevice) {
    FolderMenuState s;
    if (opticalDevice) {
        s.encryptFolder = false;
        s.remove = false;
    }
    return s;
}

DefaultPasswordMenuState defaultPasswordMenuState(int encryptionMethod, bool opticalDevice, bool passwordSet,
                                                  bool passwordEverSet) {
    DefaultPasswordMenuState s;
    // Setting a default is unavailable on an optical device or when the policy's encryption method
    // is 2.
    s.setEnabled = encryptionMethod != 2 && !opticalDevice;
    s.toggleEnabled = passwordSet || passwordEverSet;
    // The toggle reads Suspend unless a password was set once and is not set now. Set now gives
    // Suspend, enabled. Never set gives Suspend, disabled. Set before but not now gives Reinstate,
    // enabled.
    s.toggleText = passwordSet || !passwordEverSet ? kSuspendDefaultText : kReinstateDefaultText;
    return s;
}

// Each '&' marker is dropped and a doubled '&&' becomes one literal '&'. For example, "Save &&
// E&xit" gives "Save & Exit". A lone '&' at the end is dropped too.
std::u16string withoutMnemonic(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                out += u'&';
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace ferry::win
