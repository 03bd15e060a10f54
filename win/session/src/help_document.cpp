/*
 * Keeps the utility's help page as one built-in HTML string and writes it, on request, to a file
 * in a given folder. The returned path is empty whenever the file could not be written in full, so
 * callers can test for it.
 */
#include "win/help_document.h"

#include "platform/file_io.h"
#include "win/messages.h"

#include <fcntl.h>
#include <unistd.h>

namespace ferry::win {

std::string_view helpDocument() {
    // A raw literal with the "html" delimiter lets the page's quotes and parentheses stand
    // unescaped. The static constexpr view points to static storage, so the returned view stays
    // valid for the whole program.
    static constexpr std::string_view kDocument = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Removable Storage Access Utility Help</title>
<style>
body { font-family: sans-serif; max-width: 46em; margin: 2em auto; line-height: 1.45; color: #222; }
h1 { font-size: 1.5em; border-bottom: 2px solid #2a5d9f; padding-bottom: .3em; }
h2 { font-size: 1.15em; color: #2a5d9f; margin-top: 1.6em; }
kbd { border: 1px solid #aaa; border-radius: 3px; padding: 0 .3em; background: #f4f4f4; }
</style>
</head>
<body>
<h1>Removable Storage Access Utility Help</h1>
<p>The Access Utility travels on your encrypted removable drive. On a computer without the encryption
software it lets you see the files of the drive, decrypt them to another place, open them, encrypt new
files and remove files you no longer need. It serves one drive at a time: the drive it was started from.</p>

<h2>The window</h2>
<p>The left pane shows the folders of the drive; the right pane lists the files and folders of the folder
selected on the left. Encrypted files keep their name with <code>.xml</code> added, show the icon and type
of the file they contain, and say <b>Yes</b> under <b>Encrypted</b>. Double-click a folder in the list to
open it. <kbd>Tab</kbd> and <kbd>Shift+Tab</kbd> move between the panes; <kbd>F5</kbd> refreshes both.</p>

<h2>Decrypting files</h2>
<p>Select files or folders and choose <b>Decrypt to location...</b> from the right-click menu, then a folder
that is not on the drive. You are asked for a password when a file needs one. A password that opened one
file is tried for the next ones, so a folder protected by one password asks only once. After too many wrong
passwords you must wait one minute before you can try again.</p>

<h2>Encrypting files</h2>
<p>Choose <b>Encrypt</b> for files on the drive, or <b>Add Files/Folders</b> (<kbd>Ctrl+F</kbd>), paste or
drag files onto the drive to copy and encrypt them. Protect them with a password, with certificates, or
both, as your administrator allows. Tick <i>Use same password for all the files</i> to be asked only once.</p>

<h2>Device default password</h2>
<p><b>File &rarr; Set/Modify Device Default Password</b> sets one password for the rest of the session:
new files are encrypted with it and files protected by it open without a question. You can suspend it and
reinstate it from the File menu. It is never stored: it ends when you close the Access Utility or remove
the drive.</p>

<h2>Opening files</h2>
<p>Opening an encrypted file decrypts a working copy into a private temporary folder and opens it in its
application. When you save your changes the Access Utility encrypts them back onto the drive. Working copies
are overwritten and removed when you leave.</p>

<h2>Removing the drive</h2>
<p>When the drive is removed the Access Utility forgets the session's passwords, removes its temporary files
and closes.</p>

<p><small>Contact your administrator if you have any questions.</small></p>
</body>
</html>
)html";
    return kDocument;
}

std::filesystem::path writeHelpDocument(const std::filesystem::path& folder) {
    // An empty folder gives an empty path, the same result as a failed write.
    if (folder.empty())
        return {};
    const std::filesystem::path path = folder / std::string(text::kHelpFileName);
    // O_NOFOLLOW refuses a symbolic link as the final name, and O_TRUNC replaces an earlier copy.
    // Mode 0600 (owner read and write) applies only when the file is created; an existing file
    // keeps its mode.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return {};
    const std::string_view doc = helpDocument();
    // When any byte cannot be written, the empty path reports failure instead of the file's
    // location.
    if (!platform::writeAll(fd.get(), doc.data(), doc.size()))
        return {};
    // The path is returned only after the whole document has been written.
    return path;
}

} // namespace ferry::win
