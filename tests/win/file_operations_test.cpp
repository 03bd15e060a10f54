// The explorer's file commands through the scripted UI port on real files: "&Open" of folders, plain and
// encrypted files; "D&elete" with its refusals, its confirmation and the wipe; bringing files onto the drive
// (the add dialog's limit, paste onto optical media); and the close handling's offer to encrypt what was
// copied in plain.
#include "session_fixture.h"

#include "win/file_operations.h"
#include "win/messages.h"

using namespace ferry;
using namespace win_test;

namespace {

struct FileOperationsTest : SessionFixture {
    // Each call builds a new FileOperations over the fixture's shared app, work, ui, certificates,
    // tracker and clock, so any state that lasts between calls lives in those objects.
    win::FileOperations ops() { return win::FileOperations(app, work, ui, certificates, tracker, clock); }
    ListedCertificates certificates{0};
    win::OpenAndTrack tracker{app, work, ui, clock};
};

// In order: a folder asks to be shown, a plain file is handed to the UI to open, a failed
// hand-over says no application fits, and several rows at once are refused.
TEST_F(FileOperationsTest, OpenShowsFoldersHandsPlainFilesOverAndRefusesSeveral) {
    start();
    fs::create_directories(drive / "Sub");
    writeText(drive / "notes.xyz", "plain");
    writeText(drive / "b.txt", "plain");
    EXPECT_EQ(ops().open({row(drive / "Sub")}).kind, win::OpenOutcome::Kind::ShowFolder);
    EXPECT_EQ(ops().open({row(drive / "notes.xyz")}).kind, win::OpenOutcome::Kind::OpenedPlain);
    EXPECT_EQ(ui.opened, std::vector<std::string>{(drive / "notes.xyz").string()});
    ui.onOpen = [](const std::string&) { return false; }; // no application for the type
    EXPECT_EQ(ops().open({row(drive / "notes.xyz")}).kind, win::OpenOutcome::Kind::Nothing);
    EXPECT_EQ(ui.messages().back(), win::text::kNoCompatibleApplication);
    EXPECT_EQ(ops().open({row(drive / "notes.xyz"), row(drive / "b.txt")}).kind,
              win::OpenOutcome::Kind::Nothing);
    EXPECT_EQ(ui.messages().back(), win::text::kMultipleSelection);
}

TEST_F(FileOperationsTest, DeletingANameOfAFileWithOthersSaysWhereItIsStillReadable) {
    start();
    writeText(drive / "plan.txt", "the plan");
    fs::create_directories(drive / "Kept");
    // The hard link gives the same file a second name in another folder, so deleting one name must
    // leave the content readable through the other.
    fs::create_hard_link(drive / "plan.txt", drive / "Kept" / "plan-link.txt");
    const auto result = ops().remove({row(drive / "plan.txt")});
    EXPECT_FALSE(fs::exists(drive / "plan.txt"));
    EXPECT_EQ(readAll(drive / "Kept" / "plan-link.txt"), "the plan");
    ASSERT_EQ(result.stillReadable.size(), 1u);
    // find returning 0 means the message starts with the other-names text. The next check requires
    // it to name the surviving path as well.
    EXPECT_EQ(ui.messages().back().find(win::text::kOtherNamesDeleted), 0u);
    EXPECT_NE(ui.messages().back().find(text::fromUtf8((drive / "Kept" / "plan-link.txt").string())),
              std::u16string::npos);
}

// Deleting or copying over the drive's own program files: named directly they are refused; a folder
// being deleted keeps them (and so stays itself).
TEST_F(FileOperationsTest, TheDrivesProgramFilesAreNeitherDeletedNorReplaced) {
    fs::create_directories(drive);
    writeText(program, "the program");
    // prepareDrive returns each of the drive's program files with its content, so the end of the
    // test can check that none was changed.
    const auto bundle = prepareDrive();
    start();
    for (const fs::path& direct : {drive / "FerryFiles" / "lib" / "libQt6Core.so.6", drive / "Ferrymac",
                                   drive / "ferrywin.sh"}) {
        // Clearing the recorded questions makes messages() show only what this one removal said.
        ui.asked.clear();
        EXPECT_FALSE(ops().remove({row(direct)}).started) << direct;
        EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kDeleteExecutable)});
    }
    // A copy that would land on one (or in a support folder) is refused; the others arrive.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeText(outside / "ferrywin.sh", "someone else's script");
    writeText(outside / "mine.txt", "mine");
    ui.asked.clear();
    ui.copyInAnswers.push_back(win::CopyInChoice::DontEncrypt);
    // Only the outside file named like a program file is refused; mine.txt is still copied to the
    // drive root.
    ops().bringIn({(outside / "ferrywin.sh").string(), (outside / "mine.txt").string()}, drive.string());
    ui.copyInAnswers.push_back(win::CopyInChoice::DontEncrypt);
    // Copying into a program support folder is refused too, which gives the second program-files
    // message and keeps mine.txt out of lib.
    ops().bringIn({(outside / "mine.txt").string()}, (drive / "FerryFiles" / "lib").string());
    const auto messages = ui.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::u16string(win::text::kProgramFilesStay)), 2);
    EXPECT_EQ(readAll(drive / "mine.txt"), "mine");
    EXPECT_FALSE(fs::exists(drive / "FerryFiles" / "lib" / "mine.txt"));
    for (const auto& [path, content] : bundle)
        EXPECT_EQ(readAll(path), content) << path;
}

TEST_F(FileOperationsTest, DeleteConfirmsThenRemovesFilesAndFoldersForGood) {
    start();
    writeEncrypted(drive / "report.pdf.xml", {"pw"}, "secret");
    fs::create_directories(drive / "Folder" / "Deep");
    writeText(drive / "Folder" / "Deep" / "a.txt", "a");
    ::chmod((drive / "Folder" / "Deep").c_str(), 0500); // read-only folders go too
    writeText(drive / "c.txt", "c");

    // One item: named without ".xml"; Cancel keeps it.
    ui.messageAnswers = {win::MessageAnswer::Cancel};
    // With one item the prompt names it without the ".xml" suffix. A Cancel answer leaves the file
    // and reports that nothing started.
    EXPECT_FALSE(ops().remove({row(drive / "report.pdf.xml")}).started);
    EXPECT_EQ(ui.messages().back(), u"Are you sure you want to delete 'report.pdf' ?");
    EXPECT_EQ(ui.asked.back().caption, win::text::kConfirmDeleteCaption);
    EXPECT_TRUE(fs::exists(drive / "report.pdf.xml"));

    const auto result =
        ops().remove({row(drive / "report.pdf.xml"), row(drive / "Folder"), row(drive / "c.txt")});
    // With several items the prompt gives only their count.
    EXPECT_EQ(ui.messages().back(), u"Are you sure you want to delete these 3 items?");
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.deleted.size(), 3u);
    EXPECT_TRUE(result.failed.empty());
    // folderDeleted is set because the selection included a folder.
    EXPECT_TRUE(result.folderDeleted);
    for (const char* gone : {"report.pdf.xml", "Folder", "c.txt"})
        EXPECT_FALSE(fs::exists(drive / gone)) << gone;
}

// A folder goes with all it holds, but a link in it is removed as a name: what it leads to off the drive
// stays, and a file with another name outside the folder is named as still readable.
TEST_F(FileOperationsTest, DeletingAFolderNeverFollowsALinkAndNamesWhatStaysReadable) {
    start();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeText(outside / "precious.txt", "not on the drive");
    fs::create_directories(drive / "Folder" / "Deep");
    // Both a folder link and a file link inside the tree lead off the drive. Removing the tree
    // must delete the links themselves and leave their targets.
    fs::create_directory_symlink(outside, drive / "Folder" / "Deep" / "link");
    fs::create_symlink(outside / "precious.txt", drive / "Folder" / "file-link");
    writeText(drive / "Folder" / "Deep" / "shared.txt", "shared");
    fs::create_hard_link(drive / "Folder" / "Deep" / "shared.txt", drive / "shared-too.txt");
    const auto result = ops().remove({row(drive / "Folder")});
    EXPECT_TRUE(result.failed.empty());
    EXPECT_FALSE(fs::exists(drive / "Folder"));
    EXPECT_EQ(readAll(outside / "precious.txt"), "not on the drive");
    EXPECT_EQ(readAll(drive / "shared-too.txt"), "shared");
    // Only the hard-linked file has a name outside the deleted folder, so it is the only entry in
    // stillReadable.
    ASSERT_EQ(result.stillReadable.size(), 1u);
    EXPECT_EQ(result.stillReadable[0].otherNames, std::vector<std::string>{(drive / "shared-too.txt").string()});
}

TEST_F(FileOperationsTest, DeletingASelectionWithTheProgramDeletesNothing) {
    start();
    writeText(drive / "keep.txt", "keep");
    // One protected item in the selection stops the whole deletion before anything is removed, and
    // a single message is shown.
    EXPECT_FALSE(ops().remove({row(drive / "keep.txt"), row(program)}).started);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kDeleteExecutable)});
    EXPECT_TRUE(fs::exists(drive / "keep.txt"));
    EXPECT_TRUE(fs::exists(program));
}

TEST_F(FileOperationsTest, DeletingTheFolderThatHoldsTheProgramIsRefused) {
    fs::create_directories(drive / "Tools");
    // The program path is changed before start(), so the session takes the program's folder as
    // Tools.
    program = drive / "Tools" / "ferrywin";
    start();
    EXPECT_FALSE(ops().remove({row(drive / "Tools")}).started);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kDeleteExecutable)});
    EXPECT_TRUE(fs::exists(program));
}

TEST_F(FileOperationsTest, NothingIsDeletedFromOrPastedOntoOpticalMedia) {
    // The drive is started as optical media, so both deleting and pasting are refused before any
    // copy-in question is asked.
    start(std::nullopt, DriveKind::Optical);
    writeText(drive / "keep.txt", "keep");
    writeText(out / "in.txt", "to copy");
    EXPECT_FALSE(ops().remove({row(drive / "keep.txt")}).started);
    EXPECT_FALSE(ops().bringIn({(out / "in.txt").string()}, drive.string()).started);
    EXPECT_EQ(ui.messages(), (std::vector<std::u16string>{std::u16string(win::text::kDeleteFromOptical),
                                                          std::u16string(win::text::kCopyToOptical)}));
    EXPECT_EQ(ui.count("copyin"), 0u);
    EXPECT_TRUE(fs::exists(drive / "keep.txt"));
    EXPECT_FALSE(fs::exists(drive / "in.txt"));
}

TEST_F(FileOperationsTest, TheAddDialogTakesAtMostTenThousandItems) {
    start();
    writeText(out / "in.txt", "to copy");
    // 10001 entries, one over the limit, are refused with a message before the copy-in dialog
    // opens.
    ui.addAnswers.push_back(std::vector<std::string>(10001, (out / "in.txt").string()));
    EXPECT_FALSE(ops().addFilesAndFolders(drive.string()).started);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kAddTooMany)});
    EXPECT_EQ(ui.count("copyin"), 0u);

    // Within the limit: the copy-in run into the folder shown (here without encryption).
    ui.addAnswers.push_back({(out / "in.txt").string()});
    ui.copyInAnswers.push_back(win::CopyInChoice::DontEncrypt);
    EXPECT_TRUE(ops().addFilesAndFolders(drive.string()).started);
    EXPECT_EQ(readAll(drive / "in.txt"), "to copy");
    EXPECT_EQ(ui.messages().back(), win::text::kFilesCopied);
}

TEST_F(FileOperationsTest, ClosingOffersToEncryptWhatWasCopiedInPlain) {
    start();
    writeText(out / "a.txt", "a");
    writeText(out / "b.txt", "b");
    fs::create_directories(out / "Photos");
    writeText(out / "Photos" / "p.jpg", "p");
    ui.copyInAnswers.push_back(win::CopyInChoice::DontEncrypt);
    ops().bringIn({(out / "a.txt").string(), (out / "b.txt").string(), (out / "Photos").string()},
                  drive.string());
    // b.txt is removed after the copy, so the close offer leaves out plain copies that no longer
    // exist.
    fs::remove(drive / "b.txt"); // gone meanwhile: no longer offered

    win::EncryptOnCloseAnswer none;
    // Accepting with nothing selected shows a message and offers the list again, so two answers
    // are queued and two offers are recorded.
    none.accepted = true; // OK with nothing ticked: said so, and asked again
    win::EncryptOnCloseAnswer two;
    two.accepted = true;
    // The indices refer to the offered list, which is a.txt and Photos once b.txt is gone.
    two.selected = {0, 1};
    ui.onCloseAnswers = {none, two};
    ui.optionsAnswers = {options(u"Cl0se-Passw0rd!", true)};
    ui.asked.clear();
    const win::CloseResult result = ops().closeHandling();
    ASSERT_EQ(ui.onCloseOffered.size(), 2u);
    const auto& offered = ui.onCloseOffered.front();
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].path, (drive / "a.txt").string());
    EXPECT_FALSE(offered[0].isFolder);
    EXPECT_EQ(offered[1].path, (drive / "Photos").string());
    EXPECT_TRUE(offered[1].isFolder);
    EXPECT_EQ(result.encrypted.size(), 2u);
    EXPECT_EQ(decrypted(drive / "a.txt.xml", {"Cl0se-Passw0rd!"}), "a");
    EXPECT_EQ(decrypted(drive / "Photos" / "p.jpg.xml", {"Cl0se-Passw0rd!"}), "p");
    // Encrypting on close replaces the plain copy, so a.txt is gone and only a.txt.xml remains.
    EXPECT_FALSE(fs::exists(drive / "a.txt"));
    const auto messages = ui.messages();
    EXPECT_EQ(messages.front(), win::text::kNothingSelected);
    EXPECT_EQ(messages.back(), win::text::kEncryptOnCloseDone);
    // closeHandling ends by emptying the application's temporary folder.
    EXPECT_TRUE(app.temporaryFolder().empty()) << "the temporary folder is cleaned at the end";
}

} // namespace
