// The explorer window's commands: their numbers, menu texts and keys, and the rules that enable them.
// The Qt frame builds its menus from this table; the rules are plain functions so they can be checked
// without a window.
#pragma once

#include <string_view>
#include <vector>

namespace ferry::win {

enum class Command : int {
    Open = 32782,
    EncryptFolder = 32779,
    DecryptFolder = 32794, // folder popup
    Delete = 32791,
    Encrypt = 32811,
    DecryptFiles = 32813, // file popup
    AddFiles = 32810,
    SetDefaultPassword = 32778,
    ToggleDefaultPassword = 32776,
    Refresh = 32788,
    // The frame's own commands (numbers of our choosing).
    Exit = 33001,
    Paste = 33002,
    ToggleLogoBar = 33003,
    ToggleStatusBar = 33004,
    Split = 33005,
    Help = 33006,
    About = 33007,
};

struct CommandInfo {
    Command id;
    std::u16string_view text;           // with its "&" mnemonic
    std::vector<std::string_view> keys; // Qt key sequence texts ("Ctrl+F"); empty when none
};

// The text of "Delete" differs between the folder popup ("&Delete") and the file popup ("D&elete").
inline constexpr std::u16string_view kFolderDeleteText = u"&Delete";
inline constexpr std::u16string_view kFileDeleteText = u"D&elete";
inline constexpr std::u16string_view kSuspendDefaultText = u"&Suspend Device Default Password";
inline constexpr std::u16string_view kReinstateDefaultText = u"Reinstate Device Default Password";

// Menu bar texts.
inline constexpr std::u16string_view kFileMenu = u"&File";
inline constexpr std::u16string_view kEditMenu = u"&Edit";
inline constexpr std::u16string_view kViewMenu = u"&View";
inline constexpr std::u16string_view kHelpMenu = u"&Help";

const CommandInfo& commandInfo(Command id);

// The file-list popup: which of "&Encrypt", "&Decrypt to location..." and "D&elete" are enabled.
struct FileMenuState {
    bool encrypt = true;
    bool decrypt = true;
    bool remove = true;
};
// `anyEncrypted` / `anyPlain`: the selection holds at least one encrypted / one unencrypted item.
FileMenuState fileMenuState(bool opticalDevice, bool anyEncrypted, bool anyPlain);

// The folder-tree popup: "&Open", "&Encrypt Folder", "&Decrypt to location...", "&Delete".
struct FolderMenuState {
    bool open = true;
    bool encryptFolder = true;
    bool decrypt = true;
    bool remove = true;
};
FolderMenuState folderMenuState(bool opticalDevice);

// The device default password's two File menu items.
struct DefaultPasswordMenuState {
    bool setEnabled = true;
    bool toggleEnabled = false;
    std::u16string_view toggleText = kSuspendDefaultText;
};
DefaultPasswordMenuState defaultPasswordMenuState(int encryptionMethod, bool opticalDevice, bool passwordSet,
                                                  bool passwordEverSet);

// "&Open" -> "Open": the text a screen reader says.
std::u16string withoutMnemonic(std::u16string_view text);

} // namespace ferry::win
