// What the flows share: messages and the overwrite question, the refresh, the encryption password,
// folders built under a temporary name, and the device default password commands.
#include "mac/flows.h"

#include "flow_files.h"

#include "mac/password_finder.h"
#include "mac/path_text.h"

#include "platform/text.h"

#include <algorithm>
#include <sys/stat.h>

namespace ferry::mac {

void FlowContext::message(std::string_view key, SheetParent parent) const {
    message(key, {}, parent);
}

void FlowContext::message(std::string_view key, std::span<const FormatArgument> args,
                          SheetParent parent) const {
    std::u16string text = strings.localizedString(key);
    // formatMessage is applied only when there are arguments, so a text without them is shown
    // exactly as the string table gives it.
    if (!args.empty())
        text = formatMessage(text, args);
    // Each message is an OK-only dialog shown as a sheet over parent.
    okButtonDlgHandler dialog(std::move(text), strings.localizedString("OK_BUTTON", u"ok"));
    dialog.showCustomDlg(sheets, parent);
}

bool FlowContext::askOverwrite(const std::string& path, SheetParent parent) const {
    const std::vector<FormatArgument> args{text::fromUtf8(path)};
    YesNoDlgHandler question(formatMessage(strings.localizedString("MESSAGE_OVERWRITE_YES_NO"), args),
                             strings.localizedString("YES_BUTTON", u"ok"),
                             strings.localizedString("NO_BUTTON", u"ok"), false, true);
    question.showCustomDlg(sheets, parent);
    // Returns isValueReturnedYes, so callers replace only on Yes.
    return question.isValueReturnedYes;
}

void tellStillReadable(const FlowContext& ctx, std::string_view key, std::vector<app::StillReadable> list) {
    // An empty list shows nothing. The list is taken by value because findOtherNames fills it in
    // before describe turns it into the single message argument.
    if (list.empty())
        return;
    app::findOtherNames(list, ctx.session.applicationRootPath);
    const std::vector<FormatArgument> args{
        app::describe(list, ctx.strings.localizedString("MESSAGE_OTHER_NAMES_AT"),
                      ctx.strings.localizedString("MESSAGE_OTHER_NAMES_ELSEWHERE"))};
    ctx.message(key, args, SheetParent::MainWindow);
}

void FlowContext::contentsChanged() const {
    session.bTableViewChanged = true;
    session.nc.post(kTableViewContentsChanged);
}

std::optional<SecureWString> encryptionPasswordFor(const FlowContext& ctx, const std::string& path) {
    // A password the store already has is used without showing the sheet. encryptAllSelectedFiles
    // resets the same-password choice before and after each run.
    if (auto known = ctx.passwords.encryptionPassword())
        return known;
    const StringTable& s = ctx.strings;
    EncryptionPasswordSheet sheet(
        s,
        s.localizedString("MESSAGE_ENCRYPTION_DLG_ENCRYPT_FILE_FOLDER") + u"\"" + displayName(path) + u"\"",
        s.localizedString("MESSAGE_ENCRYPTION_DLG_PASSWORD"),
        s.localizedString("MESSAGE_ENCRYPTON_DLG_CONFIRM_PASSWORD"),
        s.localizedString("MESSAGE_ENCRYPTON_DLG_USE_SAME_PASSWORD"),
        s.localizedString("MESSAGE_ENCRYPTION_DLG_SET_DDP"), s.localizedString("OK_BUTTON", u"Ok"),
        s.localizedString("CANCEL_BUTTON", u"Cancel"));
    sheet.showCustomDlg(ctx.sheets, SheetParent::ProgressSheet);
    // No password means the sheet was cancelled, and encryptInPlace then counts the file as
    // failed.
    if (!sheet.password)
        return std::nullopt;
    // Each box on the sheet passes the password on separately, so both can take effect at once.
    if (sheet.isDeviceDefaultPasswordSet)
        ctx.passwords.capture(*sheet.password);
    if (sheet.useSamePasswordForAllFilesSet)
        ctx.passwords.chooseSamePassword(*sheet.password);
    return std::move(sheet.password);
}

// ---- folders built under a temporary name ----

namespace {

// ".NAME<suffix>": the hidden name a folder is built or put aside under.
std::string hiddenPrefix(const std::string& path, std::string_view suffix) {
    // Example: final path "/Out/Photos" with ".adding-" gives ".Photos.adding-", the prefix handed
    // to makeUniqueFolder for a hidden folder beside the target.
    std::string name(1, '.');
    name.append(lastPathComponent(path));
    name.append(suffix);
    return name;
}

} // namespace

StagedFolder::StagedFolder(MacFileWork& files, std::string finalPath, bool replaceExisting)
    : m_files(files), m_final(std::move(finalPath)), m_replace(replaceExisting) {}

StagedFolder::~StagedFolder() {
    // A staging folder that was never committed is removed when the object goes away, so early
    // returns in the building code clean up.
    abandon();
}

bool StagedFolder::begin() {
    // The staging folder is made in the target's parent, so the later rename stays within one
    // folder.
    const auto made = m_files.makeUniqueFolder(deletingLastPathComponent(m_final),
                                               hiddenPrefix(m_final, ".adding-"), false);
    if (!made)
        return false;
    m_staging = *made;
    return true;
}

WorkOutcome StagedFolder::commit() {
    // Committing before begin succeeded, or a second time, fails and changes nothing.
    if (m_staging.empty() || m_done)
        return WorkOutcome::failed(WorkStatus::Failed);
    if (!m_replace) {
        WorkOutcome moved = m_files.rename(m_staging, m_final);
        if (moved.ok())
            m_done = true;
        return moved;
    }
    // The old folder steps aside under a temporary name, the new one takes its name, and only then is
    // the old one removed; if the new one cannot take the name, the old one goes back.
    const auto aside = m_files.makeUniqueFolder(deletingLastPathComponent(m_final),
                                                hiddenPrefix(m_final, ".replaced-"), false);
    if (!aside)
        return WorkOutcome::failed(WorkStatus::Failed);
    // The old folder moves inside the aside folder under its own name: "/Out/Photos" goes to aside
    // + "/Photos".
    const std::string old = *aside + "/" + lastPathComponent(m_final);
    WorkOutcome stepped = m_files.rename(m_final, old);
    if (!stepped.ok()) {
        m_files.remove(*aside);
        return stepped;
    }
    WorkOutcome moved = m_files.rename(m_staging, m_final);
    if (!moved.ok()) {
        // If the old tree cannot be moved back, the aside folder is kept, and m_done stops abandon
        // from removing the staged tree, so neither tree is removed.
        if (m_files.rename(old, m_final).ok())
            m_files.remove(*aside);
        else
            m_done = true; // both trees are kept: the old one under `aside`, the new one staged
        return moved;
    }
    m_done = true;
    // The old tree is removed only after the new one holds the final name.
    m_files.remove(*aside);
    return WorkOutcome::done(m_final);
}

void StagedFolder::abandon() {
    // Does nothing after a commit or when begin made no folder, so a second call does nothing.
    if (m_done || m_staging.empty())
        return;
    m_done = true;
    m_files.remove(m_staging);
}

// ---- path facts ----

namespace flowfiles {

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    struct stat st {};
    // lstat again: a link to a regular file gives none, as does a folder or device.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string folderOf(const std::string& root, const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? root : root + "/" + relative.substr(0, slash);
}

} // namespace flowfiles

// ---- the device default password commands ----

void setModifyDeviceDefaultPassword(const FlowContext& ctx) {
    const StringTable& s = ctx.strings;
    SetDeviceDefaultPasswordSheet sheet(
        s, s.localizedString("MESSAGE_SETUP_DDP_DLG"), s.localizedString("MESSAGE_ENCRYPTION_DLG_PASSWORD"),
        s.localizedString("MESSAGE_ENCRYPTON_DLG_CONFIRM_PASSWORD"), s.localizedString("OK_BUTTON", u"Ok"),
        s.localizedString("CANCEL_BUTTON", u"Cancel"));
    sheet.showCustomDlg(ctx.sheets, SheetParent::MainWindow);
    // A cancelled sheet leaves the stored password as it was.
    if (!sheet.password) {
        ctx.message("MESSAGE_DDP_CANCEL", SheetParent::MainWindow);
        return;
    }
    ctx.message("MESSAGE_DDP_SUCCESS", SheetParent::MainWindow);
    ctx.passwords.set(*sheet.password);
}

void suspendDeviceDefaultPassword(const FlowContext& ctx) {
    // Suspending acts only on a password that is set, and reinstating only on one that is
    // suspended; otherwise nothing is shown.
    if (!ctx.passwords.isDeviceDefaultPasswordSet())
        return;
    ctx.message("MESSAGE_DDP_SUSPEND", SheetParent::MainWindow);
    ctx.passwords.suspend();
}

void reinstateDeviceDefaultPassword(const FlowContext& ctx) {
    if (!ctx.passwords.isDeviceDefaultPasswordSuspended())
        return;
    ctx.message("MESSAGE_DDP_SUCCESS", SheetParent::MainWindow);
    ctx.passwords.reinstate();
}

} // namespace ferry::mac
