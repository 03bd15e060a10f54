// Decryption as the user meets it through the scripted UI port: destinations, overwrite questions, the
// order in which keys are obtained, attempts and the lock-out, folder walks and cancelling, the closing
// message. Real encrypted files through the file engine.
#include "session_fixture.h"

#include "win/decrypt_keys.h"
#include "win/decrypt_workflow.h"
#include "win/messages.h"

#include <fcntl.h>
#include <unistd.h>

using namespace ferry;
using namespace win_test;
using win::text::withArgument;

namespace {

// Each test builds a fresh workflow from the fixture's app, work, ui, drives and clock. The
// scripted ui answers from queues the test fills beforehand.
struct Decryption : SessionFixture {
    win::DecryptionWorkflow flow() { return win::DecryptionWorkflow(app, work, ui, drives, clock); }
    // Queues the destination as the folder browser's answer, then runs the selection as rows.
    win::DecryptionResult decrypt(const std::vector<fs::path>& items, const fs::path& to) {
        std::vector<win::FileRow> rows;
        for (const auto& p : items)
            rows.push_back(row(p));
        ui.folderAnswers.push_back(to.string());
        return flow().decryptSelection(rows);
    }
    // The yes/no question shown after a wrong password, with the file name filled in.
    std::u16string incorrect(const std::string& name) const {
        return withArgument(win::text::kIncorrectPassword, text::fromUtf8(name));
    }
};

// Five wrong answers show 5 down to 1 remaining attempts, with a retry question after each of the
// first four; the fifth locks out. The first locked answer comes too early and is asked again. On
// the second locked prompt, the callback advances the clock by the lock time, so right-a is taken.
// b.txt then starts at 5: one wrong answer (a question), then right-b at 4. That makes 9 prompts
// and 5 questions.
TEST_F(Decryption, FivePasswordAttemptsThenALockOutThatRunsOnTheClockAndTheNextFileStartsAgain) {
    start(policyWith([](auto& b) { b.maxIncorrectPasswordAttempts = 5; }));
    writeEncrypted(drive / "a.txt.xml", {"right-a"}, "alpha");
    writeEncrypted(drive / "b.txt.xml", {"right-b"}, "beta");
    for (int i = 0; i < 5; ++i)
        ui.passwordAnswers.push_back(typed(u"wrong"));
    // The locked prompt: answered at once (too early: asked again, still locked), then after the minute.
    ui.passwordAnswers.push_back(typed(u"right-a"));
    ui.passwordAnswers.push_back(typed(u"right-a"));
    ui.passwordAnswers.push_back(typed(u"wrong"));
    ui.passwordAnswers.push_back(typed(u"right-b"));
    int locked = 0;
    ui.onPasswordPrompt = [&](const win::PasswordPromptRequest& r) {
        // Only the second locked prompt moves the clock, so the first locked answer falls inside
        // the lock.
        if (r.locked && ++locked == 2)
            clock.advance(r.lockSeconds);
    };

    const auto result = decrypt({drive / "a.txt.xml", drive / "b.txt.xml"}, out);

    // No question follows the fifth wrong password of a.txt; the lock-out takes its place.
    std::vector<std::u16string> questions(4, incorrect("a.txt"));
    questions.push_back(incorrect("b.txt"));
    EXPECT_EQ(ui.texts("yesno"), questions);
    const auto& r = ui.passwordRequests;
    ASSERT_EQ(r.size(), 9u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r[i].remainingAttempts, 5 - i);
        EXPECT_FALSE(r[i].locked);
        EXPECT_EQ(r[i].fileName, u"a.txt");
    }
    EXPECT_TRUE(r[5].locked);
    EXPECT_EQ(r[5].lockSeconds, 60);
    EXPECT_EQ(r[5].remainingAttempts, 5) << "the attempts are set back to the maximum";
    EXPECT_TRUE(r[6].locked) << "an answer before the minute is over is not taken";
    EXPECT_FALSE(r[7].locked);
    EXPECT_EQ(r[7].fileName, u"b.txt");
    EXPECT_EQ(r[7].remainingAttempts, 5) << "the next file starts again at the maximum";
    EXPECT_EQ(r[8].remainingAttempts, 4);
    EXPECT_EQ(ui.messages().front(), win::text::kAttemptsExceeded);
    EXPECT_EQ(readAll(out / "a.txt"), "alpha");
    EXPECT_EQ(readAll(out / "b.txt"), "beta");
    EXPECT_TRUE(result.lastSucceeded);
    EXPECT_EQ(ui.messages().back(), win::text::kDecryptSucceeded);
    EXPECT_EQ(result.processed,
              (std::vector<std::string>{(drive / "a.txt.xml").string(), (drive / "b.txt.xml").string()}));
}

// The lock-out mark goes with a password that opens the file, not with the next one typed: a wrong one
// after the minute brings the locked prompt back at once, instead of a fresh set of attempts.
TEST_F(Decryption, OnlyARightPasswordEndsTheLockOut) {
    start(policyWith([](auto& b) { b.maxIncorrectPasswordAttempts = 2; }));
    writeEncrypted(drive / "a.txt.xml", {"right-a"}, "alpha");
    writeEncrypted(drive / "b.txt.xml", {"right-b"}, "beta");
    // Two unlocked wrong answers lead to locked prompts. The wrong answer after the minute gives
    // another locked prompt, and right-a ends the lock, so b.txt starts unlocked.
    ui.passwordAnswers = {typed(u"wrong"), typed(u"wrong"), typed(u"wrong after the minute"),
                          typed(u"right-a"), typed(u"right-b")};
    // Every locked prompt passes the lock time at once, so only whether the answer opens the file
    // decides if the lock ends.
    ui.onPasswordPrompt = [&](const win::PasswordPromptRequest& r) {
        if (r.locked)
            clock.advance(r.lockSeconds);
    };
    decrypt({drive / "a.txt.xml", drive / "b.txt.xml"}, out);
    const auto& r = ui.passwordRequests;
    ASSERT_EQ(r.size(), 5u);
    EXPECT_FALSE(r[1].locked);
    EXPECT_TRUE(r[2].locked) << "the attempts ran out";
    EXPECT_TRUE(r[3].locked) << "still locked: the password after the minute was wrong";
    EXPECT_FALSE(r[4].locked) << "a right password ended it";
    EXPECT_EQ(readAll(out / "a.txt"), "alpha");
    EXPECT_EQ(readAll(out / "b.txt"), "beta");
}

// With zero attempts, the first prompt already shows 0 left. The wrong answer goes straight to the
// locked prompt with no retry question, and cancelling it fails the run.
TEST_F(Decryption, NoAttemptsAllowedMeansTheFirstWrongPasswordLocksOut) {
    start(policyWith([](auto& b) { b.maxIncorrectPasswordAttempts = 0; }));
    writeEncrypted(drive / "a.txt.xml", {"right"}, "alpha");
    ui.passwordAnswers = {typed(u"wrong"), cancelled()};
    decrypt({drive / "a.txt.xml"}, out);
    ASSERT_EQ(ui.passwordRequests.size(), 2u);
    EXPECT_EQ(ui.passwordRequests[0].remainingAttempts, 0);
    EXPECT_TRUE(ui.passwordRequests[1].locked);
    EXPECT_EQ(ui.count("yesno"), 0u);
    EXPECT_EQ(ui.messages(), (std::vector<std::u16string>{std::u16string(win::text::kAttemptsExceeded),
                                                          std::u16string(win::text::kOperationFailed)}));
}

// Fifty files lie in Reports/Q1 and fifty directly in Reports, since joining an empty path part
// adds no folder. One typed password opens all hundred, and the outputs mirror the tree under the
// destination.
TEST_F(Decryption, AHundredFilesSharingAPasswordAskOnceAndAnOpeningPasswordIsTriedSilentlyNextTime) {
    start();
    fs::create_directories(drive / "Reports" / "Q1");
    for (int i = 0; i < 100; ++i)
        writeEncrypted(drive / "Reports" / (i < 50 ? "Q1" : "") /
                           (std::string("r") += std::to_string(i) + ".doc.xml"),
                       {"shared"}, std::string("report ") += std::to_string(i));
    ui.passwordAnswers.push_back(typed(u"shared"));
    ui.folderAnswers.push_back(out.string());
    const auto result = flow().decryptFolder((drive / "Reports").string());

    EXPECT_EQ(ui.count("password"), 1u);
    EXPECT_TRUE(result.lastSucceeded);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(readAll(out / "Reports" / (i < 50 ? "Q1" : "") /
                          (std::string("r") += std::to_string(i) + ".doc")),
                  std::string("report ") += std::to_string(i));
    EXPECT_EQ(ui.texts("folder"),
              std::vector<std::u16string>{std::u16string(win::text::kDecryptFolderBrowseTitle)});
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kDecryptSucceeded)});

    // A later run: the password is known, nobody is asked.
    writeEncrypted(drive / "later.txt.xml", {"shared"}, "later");
    // Clears the recorded prompts so the count below covers only the second run; the password
    // typed earlier is still among the session passwords.
    ui.asked.clear();
    decrypt({drive / "later.txt.xml"}, out);
    EXPECT_EQ(ui.count("password"), 0u);
    EXPECT_EQ(readAll(out / "later.txt"), "later");
}

// The key provider as the engine drives it: an offer, the outcome of its try, the next offer.
TEST_F(Decryption, KeysAreOfferedInTheirOrderAndTheNewestSessionPasswordFirst) {
    // Loops as the engine would: ask nextKey for an offer, try it, report the outcome with tried,
    // and stop on anything but Try or on success. Expected order: the default keys, the device
    // default password, the session passwords newest first, then the typed one.
    start();
    app.addSessionPassword(u"old");
    app.addSessionPassword(u"newer");
    app.setDeviceDefaultPassword(u"device-default");
    ui.passwordAnswers.push_back(typed(u"typed"));
    win::CancelFlag cancel;
    win::DecryptionKeySource keys(app, ui, cancel, clock);
    engine::FileToUnlock file("/d/a.txt.xml", "a.txt", [] { return engine::HeaderMethods{1, 1, 0}; });
    std::vector<std::string> offered;
    for (file.attempt = 1;; ++file.attempt) {
        const engine::KeyOffer offer = keys.nextKey(file);
        if (offer.kind != engine::KeyOffer::Kind::Try)
            break;
        // Each offer is rendered as text: "default" when it carries the default keys, then its
        // passwords separated by spaces.
        std::string tried = offer.defaultKeys ? "default" : "";
        engine::KeyTry result;
        for (const auto& p : offer.keys.passwords) {
            if (!tried.empty())
                tried += ' ';
            tried.append(utf8(p));
            // Only "typed" opens this simulated file, so each earlier offer fails and leads to the
            // next.
            if (p == SecureWString(u"typed")) {
                result.opened = true;
                result.openedWith = p;
            }
        }
        offered.push_back(tried);
        keys.tried(file, offer, result);
        if (result.opened)
            break;
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"default", "device-default", "newer old", "typed"}));
    ASSERT_EQ(ui.passwordRequests.size(), 1u);
    EXPECT_TRUE(ui.passwordRequests[0].offerSmartCard) << "the file also has a certificate-wrapped key";
    // The password that opened the file becomes the newest session password.
    EXPECT_EQ(app.sessionPasswords().back(), u"typed");
    EXPECT_FALSE(cancel.cancelled());
}

TEST_F(Decryption, ACertificateOnlyFileAsksForTheCardOnceAndNeverForAPassword) {
    start();
    install(stores, 0, false); // the certificate without its private key: it cannot open anything
    // An empty password list leaves the certificate of selection 0 as the only way in.
    writeEncrypted(drive / "c.txt.xml", {}, "by card", {selection(0)});
    decrypt({drive / "c.txt.xml"}, out);
    EXPECT_EQ(ui.count("password"), 0u);
    EXPECT_EQ(ui.messages(), (std::vector<std::u16string>{std::u16string(win::text::kCertificateNeeded),
                                                          std::u16string(win::text::kOperationFailed)}));
    EXPECT_FALSE(fs::exists(out / "c.txt"));

    // With the certificate's key in the user's store the file opens on the first try, without a word.
    install(stores, 0, true);
    // Cleared so the messages checked below are those of the second run only.
    ui.asked.clear();
    decrypt({drive / "c.txt.xml"}, out);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kDecryptSucceeded)});
    EXPECT_EQ(readAll(out / "c.txt"), "by card");
}

TEST_F(Decryption, TheSmartCardChoiceTriesTheCertificatesAndSaysWhenNoTokenIsThere) {
    start();
    install(stores, 0, false);
    // The file has both a password and a certificate, so the prompt offers the smart card.
    // Choosing it while the key is missing reports that no token is present, and the run fails.
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "alpha", {selection(0)});
    win::PasswordPromptAnswer card;
    card.action = win::PasswordPromptAction::SmartCard;
    ui.passwordAnswers.push_back(card);
    decrypt({drive / "a.txt.xml"}, out);
    ASSERT_EQ(ui.passwordRequests.size(), 1u);
    EXPECT_TRUE(ui.passwordRequests[0].offerSmartCard);
    EXPECT_EQ(ui.messages(), (std::vector<std::u16string>{std::u16string(win::text::kNoToken),
                                                          std::u16string(win::text::kOperationFailed)}));
    EXPECT_FALSE(fs::exists(out / "a.txt"));

    // The card is in now: the same choice opens the file.
    install(stores, 0, true);
    ui.asked.clear();
    ui.passwordRequests.clear();
    decrypt({drive / "a.txt.xml"}, out);
    EXPECT_EQ(ui.count("password"), 0u) << "a certificate of the user's stores needs no prompt";
    EXPECT_EQ(readAll(out / "a.txt"), "alpha");
}

TEST_F(Decryption, CancellingThePromptInAFolderLeavesTheRestUndone) {
    start();
    for (const char* f : {"A", "B", "C"})
        fs::create_directories(drive / "D" / f);
    writeEncrypted(drive / "D" / "A" / "a1.txt.xml", {"one"}, "a1");
    writeEncrypted(drive / "D" / "B" / "b1.txt.xml", {"two"}, "b1");
    writeEncrypted(drive / "D" / "B" / "b2.txt.xml", {"one"}, "b2");
    writeEncrypted(drive / "D" / "C" / "c1.txt.xml", {"one"}, "c1");
    // a1 in A opens with "one". b1 in B needs "two", and its prompt is cancelled, which stops the
    // run. The expectations need b1 to be reached before b2 and c1, both of which "one" would
    // open.
    ui.passwordAnswers = {typed(u"one"), cancelled()};
    ui.folderAnswers.push_back(out.string());
    const auto result = flow().decryptFolder((drive / "D").string());

    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.lastSucceeded);
    EXPECT_EQ(readAll(out / "D" / "A" / "a1.txt"), "a1");
    EXPECT_FALSE(fs::exists(out / "D" / "B" / "b2.txt")) << "not done although its password is known";
    EXPECT_FALSE(fs::exists(out / "D" / "C" / "c1.txt"));
    EXPECT_FALSE(fs::exists(out / "D" / "B")) << "a folder left empty by the cancel is removed";
    EXPECT_FALSE(fs::exists(out / "D" / "C"));
    EXPECT_EQ(ui.messages().back(), win::text::kOperationFailed);
}

// The closing message follows only the last item. With the plain file last, the run reports
// success although the locked file was cancelled; in reverse order it reports failure.
TEST_F(Decryption, APlainFileIsCopiedUnchangedAndTheClosingMessageSpeaksOfTheLastItem) {
    start();
    writeText(drive / "plain.txt", "as it is");
    writeEncrypted(drive / "locked.txt.xml", {"pw"}, "x");
    ui.passwordAnswers.push_back(cancelled());
    auto result = decrypt({drive / "locked.txt.xml", drive / "plain.txt"}, out);
    EXPECT_EQ(readAll(out / "plain.txt"), "as it is");
    EXPECT_TRUE(result.lastSucceeded);
    EXPECT_EQ(ui.messages().back(), win::text::kDecryptSucceeded);

    ui.asked.clear();
    ui.passwordAnswers.push_back(cancelled());
    // A destination not used before, so no existing output stands in the way.
    result = decrypt({drive / "plain.txt", drive / "locked.txt.xml"}, dir / "out");
    EXPECT_FALSE(result.lastSucceeded);
    EXPECT_EQ(ui.messages().back(), win::text::kOperationFailed);
}

TEST_F(Decryption, DestinationsOnTheDriveOrOnOpticalMediaAreRefusedBeforeAnythingIsTouched) {
    start();
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "alpha");
    fs::create_directories(drive / "inside");
    // The drive itself, a folder inside it, and the fixture's cdrom folder are each refused with
    // one message before any prompt, and nothing is written to them.
    for (const fs::path& to : {drive, drive / "inside", dir / "cdrom"}) {
        ui.asked.clear();
        const auto result = decrypt({drive / "a.txt.xml"}, to);
        EXPECT_FALSE(result.started) << to;
        EXPECT_EQ(ui.messages(),
                  std::vector<std::u16string>{std::u16string(win::text::kDestinationOnDevice)});
        EXPECT_EQ(ui.count("password"), 0u);
    }
    EXPECT_TRUE(fs::is_empty(drive / "inside"));
    EXPECT_TRUE(fs::is_empty(dir / "cdrom"));
    ui.asked.clear();
    ui.folderAnswers.push_back((drive / "inside").string());
    // A folder decrypted into itself gets the folder-destination message instead.
    flow().decryptFolder((drive / "inside").string());
    EXPECT_EQ(ui.messages(),
              std::vector<std::u16string>{std::u16string(win::text::kFolderDestinationInvalid)});

    // A folder whose name merely begins with the drive's is somewhere else.
    fs::create_directories(dir / "STICK2");
    ui.passwordAnswers.push_back(typed(u"pw"));
    EXPECT_TRUE(decrypt({drive / "a.txt.xml"}, dir / "STICK2").lastSucceeded);
    EXPECT_EQ(readAll(dir / "STICK2" / "a.txt"), "alpha");

    // A cancelled folder browser does nothing at all.
    ui.asked.clear();
    // No folder answer is queued, so the browser comes back empty and the run never starts.
    EXPECT_FALSE(flow().decryptSelection({row(drive / "a.txt.xml")}).started);
    EXPECT_EQ(ui.messages().size(), 0u);
}

TEST_F(Decryption, ExistingOutputsAreReplacedOnlyWhenTheUserSaysSo) {
    start();
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "new");
    fs::create_directories(drive / "F");
    writeEncrypted(drive / "F" / "f.txt.xml", {"pw"}, "new f");
    writeText(out / "a.txt", "old");
    fs::create_directories(out / "F");
    writeText(out / "F" / "f.txt", "old f");
    app.addSessionPassword(u"pw");

    // Both answers are no: the file question and the folder question each appear once under the
    // overwrite caption, nothing is processed, and the old contents stay.
    ui.yesNoAnswers = {false, false};
    auto result = decrypt({drive / "a.txt.xml", drive / "F"}, out);
    EXPECT_EQ(ui.texts("yesno"), (std::vector<std::u16string>{std::u16string(win::text::kFileExists),
                                                              std::u16string(win::text::kFolderExists)}));
    for (const auto& a : ui.asked) {
        if (a.kind == "yesno") {
            EXPECT_EQ(a.caption, win::text::kOverwriteCaption);
        }
    }
    EXPECT_TRUE(result.processed.empty());
    EXPECT_EQ(readAll(out / "a.txt"), "old");
    EXPECT_EQ(readAll(out / "F" / "f.txt"), "old f");

    // Both answers are yes, so the file and folder outputs are replaced.
    ui.yesNoAnswers = {true, true};
    result = decrypt({drive / "a.txt.xml", drive / "F"}, out);
    EXPECT_EQ(readAll(out / "a.txt"), "new");
    EXPECT_EQ(readAll(out / "F" / "f.txt"), "new f");
}

TEST_F(Decryption, AnOutputHeldOpenByAnotherProgramIsNotReplaced) {
    start();
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "new");
    writeText(out / "a.txt", "open elsewhere");
    // The descriptor stays open across the decrypt and is closed only at the end, so the output is
    // in use throughout.
    const int writer = ::open((out / "a.txt").c_str(), O_WRONLY); // another program writes it
    ASSERT_GE(writer, 0);
    app.addSessionPassword(u"pw");
    const auto result = decrypt({drive / "a.txt.xml"}, out);
    EXPECT_EQ(ui.messages(), (std::vector<std::u16string>{std::u16string(win::text::kFileInUse),
                                                          std::u16string(win::text::kOperationFailed)}));
    EXPECT_FALSE(result.lastSucceeded);
    EXPECT_EQ(readAll(out / "a.txt"), "open elsewhere");
    ::close(writer);
}

TEST_F(Decryption, ThePromptsCheckBoxMakesTheDeviceDefaultPasswordExceptOnOpticalMedia) {
    start();
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "alpha");
    // The second argument of typed ticks the make-default box. The password becomes the device
    // default and is also kept once as a session password.
    ui.passwordAnswers.push_back(typed(u"pw", true));
    decrypt({drive / "a.txt.xml"}, out);
    EXPECT_TRUE(ui.passwordRequests[0].allowMakeDefault);
    EXPECT_EQ(app.deviceDefaultPasswordInForce(), SecureWString(u"pw"));
    EXPECT_EQ(app.sessionPasswords().size(), 1u);
}

TEST_F(Decryption, OnOpticalMediaThePromptCannotMakeADeviceDefaultPassword) {
    // On an optical drive the box is not offered, and even a ticked answer sets no device default.
    start(std::nullopt, DriveKind::Optical);
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "alpha");
    ui.passwordAnswers.push_back(typed(u"pw", true));
    decrypt({drive / "a.txt.xml"}, out);
    EXPECT_FALSE(ui.passwordRequests[0].allowMakeDefault);
    EXPECT_FALSE(app.deviceDefaultPasswordSet());
}

TEST_F(Decryption, TheWorkRunsOnAWorkerThreadThatAsksThroughThePort) {
    start();
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "alpha");
    ui.passwordAnswers.push_back(typed(u"pw"));
    decrypt({drive / "a.txt.xml"}, out);
    // One worker ran the job, and the one prompt came from a thread other than the test's.
    EXPECT_EQ(ui.workers, 1);
    EXPECT_EQ(ui.askedOffThread(std::this_thread::get_id()), 1u)
        << "the password prompt came from the worker";
}

TEST_F(Decryption, TheDriveGoingAwayDuringAPromptEndsTheRun) {
    start();
    writeEncrypted(drive / "a.txt.xml", {"pw"}, "alpha");
    writeEncrypted(drive / "b.txt.xml", {"pw"}, "beta");
    // The callback reports a volume change while the first prompt is open. The run ends cancelled
    // with the disconnect message first, and not even a.txt, whose password was typed, is written.
    ui.onPasswordPrompt = [&](const win::PasswordPromptRequest&) {
        app.onVolumesChanged({drives.volumes[0]}, ui);
    };
    ui.passwordAnswers.push_back(typed(u"pw"));
    const auto result = decrypt({drive / "a.txt.xml", drive / "b.txt.xml"}, out);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(ui.messages().front(), win::text::kDriveDisconnected);
    EXPECT_FALSE(fs::exists(out / "a.txt"));
    EXPECT_FALSE(fs::exists(out / "b.txt"));
}

} // namespace
