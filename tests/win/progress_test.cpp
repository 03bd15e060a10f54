// The progress of a run as the wait window shows it, timed with a clock that moves only when told; and the
// check that tells a file held open for writing by a program.
#include "real_files.h"
#include "win_fakes.h"

#include "win/in_use.h"
#include "win/progress_meter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace ferry;
using namespace win_test;

namespace {

// Drives a progress meter with a clock that moves only on advance() and a fake UI port that
// records each report, then checks the byte and time texts shown to people. The meter is given
// planned items, then item starts and byte counts; reports appear only after about a second and at
// most once a tenth of a second. The in-use check runs against real descriptors on a temporary
// file.
TEST(ProgressMeter, ShowsNothingInTheFirstSecondThenBytesRateAndTimeLeft) {
    FakeUiPort ui;
    FakeRunClock clock;
    win::CancelFlag cancel;
    win::ProgressMeter meter(ui, win::WaitKind::Decrypting, cancel, clock);
    meter.plan("/d/a.bin", 1000);
    meter.plan("/d/b.bin", 3000);
    meter.itemStarted("/d/a.bin", 1000);
    meter.bytesDone(500);
    clock.advance(0.5);
    meter.bytesDone(500);
    EXPECT_TRUE(ui.progress.empty()) << "a run shorter than about a second shows no progress";

    clock.advance(0.5);
    meter.itemStarted("/d/b.bin", 6000); // a checked encryption reads its file twice
    ASSERT_EQ(ui.progress.size(), 1u);
    const win::ProgressReport r = ui.progress.back();
    EXPECT_EQ(r.kind, win::WaitKind::Decrypting);
    // At one second 1000 bytes are done. The total is 1000 plus b.bin's restated 6000, not its
    // planned 3000, so 7000. 1000 bytes in one second is 1000 per second, and the 6000 left take 6
    // seconds.
    EXPECT_EQ(r.done, 1000u);
    EXPECT_EQ(r.total, 7000u);
    EXPECT_EQ(r.item, u"b.bin");
    EXPECT_DOUBLE_EQ(r.bytesPerSecond, 1000.0);
    EXPECT_DOUBLE_EQ(r.secondsLeft, 6.0);

    meter.bytesDone(10); // within a tenth of a second of the last report: not reported again
    EXPECT_EQ(ui.progress.size(), 1u);
    clock.advance(0.2);
    meter.bytesDone(10);
    EXPECT_EQ(ui.progress.size(), 2u);
    meter.finish();
    EXPECT_TRUE(ui.progress.back().finished);
}

TEST(ProgressMeter, TheUsersCancelSetsTheRunsCancelFlag) {
    FakeUiPort ui;
    ui.stopOnProgress = true;
    FakeRunClock clock;
    win::CancelFlag cancel;
    win::ProgressMeter meter(ui, win::WaitKind::Encrypting, cancel, clock);
    meter.bytesDone(1);
    EXPECT_FALSE(cancel.cancelled());
    // Past the first second a report goes out, and the fake answers it with a stop. The meter
    // turns that stop into the cancel flag.
    clock.advance(2);
    meter.bytesDone(1);
    EXPECT_TRUE(cancel.cancelled());
}

TEST(ProgressTexts, BytesAndTimeLeftForPeople) {
    EXPECT_EQ(win::byteCountText(512), u"512 bytes");
    // 1536 bytes is one and a half KB, shown rounded to 2 KB. MB carry one decimal and GB two.
    EXPECT_EQ(win::byteCountText(1536), u"2 KB");
    EXPECT_EQ(win::byteCountText(5u << 20), u"5.0 MB");
    EXPECT_EQ(win::byteCountText(3ull << 30), u"3.00 GB");
    EXPECT_EQ(win::timeLeftText(1), u"about 1 second left");
    // Seconds round up, 12.2 to 13, and 125 seconds shows as 2 minutes. A negative estimate gives
    // no text.
    EXPECT_EQ(win::timeLeftText(12.2), u"about 13 seconds left");
    EXPECT_EQ(win::timeLeftText(125), u"about 2 minutes left");
    EXPECT_EQ(win::timeLeftText(-1), u"");
}

TEST(InUse, AFileOpenForWritingIsInUseUntilItIsClosed) {
    TempDir dir;
    const fs::path f = dir / "doc.txt";
    writeText(f, "text");
    EXPECT_FALSE(win::heldOpenForWriting(f.string()));
    // The reader stays open through the checks below, so only the writer's open and close change
    // the answer.
    const int reader = ::open(f.c_str(), O_RDONLY);
    EXPECT_FALSE(win::heldOpenForWriting(f.string())) << "readers do not count";
    const int writer = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(win::heldOpenForWriting(f.string()));
    ::close(writer);
    EXPECT_FALSE(win::heldOpenForWriting(f.string()));
    ::close(reader);
    EXPECT_FALSE(win::heldOpenForWriting((dir / "missing").string()));
}

} // namespace
