// The browser on a real folder tree: rows and their values, sorting, selection kept by name, menus,
// the tree's cache and reload, opening rows.
#include "mac/quick_sort.h"
#include "mac_test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

namespace {

using namespace mactest;

// Scans the table's current rows for the first whose name matches and returns its Encrypted value.
// A missing row also records a non-fatal failure and returns nullopt, so only the failure output
// tells it apart from a row that has no value.
std::optional<std::u16string> encryptedOf(const Harness& h, std::u16string_view name) {
    for (const auto& r : h.table.fileRecords())
        if (r.name == name)
            return r.encrypted;
    ADD_FAILURE() << "no row " << ferry::text::toUtf8(name);
    return std::nullopt;
}

// Returns a reference to the first row with a matching name. It throws when there is none, because
// a reference cannot be empty, and gtest reports the uncaught exception as a failure of the test.
const FileRow& rowNamed(const Harness& h, std::u16string_view name) {
    for (const auto& r : h.table.fileRecords())
        if (r.name == name)
            return r;
    throw std::runtime_error("no such row");
}

// Builds a local calendar date at noon. tm_isdst -1 lets mktime work out daylight saving itself.
// Noon keeps the day unchanged when an hour is gained or lost. For example, (2025, 12, 29) becomes
// tm_year 125, tm_mon 11, tm_mday 29.
TimePoint localTime(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(Rows, SizeTextByTheTable) {
    // Sizes below 1024 are in Bytes, and larger ones are divided and truncated. 1048575 / 1024 =
    // 1023.999, shown as 1023 KB. The cases also expect 5 GiB as 5120 MB, and one byte less
    // truncated to 5119 MB.
    const std::pair<std::uint64_t, std::u16string> cases[] = {
        {0, u"0 Bytes"},
        {1023, u"1023 Bytes"},
        {1024, u"1 KB"},
        {1048575, u"1023 KB"},
        {1048576, u"1 MB"},
        {5ull << 30, u"5120 MB"},
        {(5ull << 30) - 1, u"5119 MB"},
    };
    // Streaming n names the input size of whichever case fails.
    for (const auto& [n, text] : cases)
        EXPECT_EQ(sizeText(n), text) << n;
}

// The week-based year would show the last days of December as the next year (and the first days of
// January as the previous one).
TEST(Rows, DatesShowTheCalendarYear) {
    EXPECT_EQ(dateText(localTime(2025, 12, 29)), u"12/29/2025"); // ISO week 1 of 2026
    EXPECT_EQ(dateText(localTime(2027, 1, 1)), u"01/01/2027");   // ISO week 53 of 2026
    // A mid-year date where the week year and the calendar year agree, which also checks
    // zero-padded month and day.
    EXPECT_EQ(dateText(localTime(2024, 7, 4)), u"07/04/2024");
}

// A large folder's rows are made on several threads; they come out as one thread makes them, in
// directory order.
TEST(Rows, ALargeFolderGivesTheSameRowsInDirectoryOrder) {
    test_support::TempDir dir;
    // The 600 entries rotate through three kinds by i % 3: an encrypted .txt.xml, a plain .txt of
    // i bytes, and an empty folder. The growing plain sizes give many different size texts to
    // compare.
    for (int i = 0; i < 600; ++i) {
        std::string name = "f";
        name += std::to_string(i); // (GCC 12 warns falsely about "f" + std::to_string(i))
        if (i % 3 == 0)
            writeEncrypted(dir / (name + ".txt.xml"), "x");
        else if (i % 3 == 1)
            writeText(dir / (name + ".txt"), std::string(static_cast<std::size_t>(i), 'p'));
        else
            fs::create_directories(dir / name);
    }
    FakeDesktop desktop;
    // All rows are built in one call, on the path the comment above says runs on several threads.
    const auto rows = makeFolderRows(dir.path().string(), desktop);
    std::vector<std::string> order;
    // A second pass over the same unchanged directory gives the order the rows are expected in.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        order.push_back(entry.path().string());
    ASSERT_EQ(rows.size(), order.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each expected row is built alone from its path. The ASSERT stops the test if a path
        // yields no row, so the comparisons that follow never read an empty result.
        const auto one = makeFileRow(order[i], desktop);
        ASSERT_TRUE(one);
        EXPECT_EQ(rows[i].fullPath, one->fullPath);
        EXPECT_EQ(rows[i].encrypted, one->encrypted) << one->fullPath;
        EXPECT_EQ(rows[i].size, one->size);
        EXPECT_EQ(rows[i].type, one->type);
    }
}

// Each test gets a fresh drive tree. It holds files at the size-text boundaries, an encrypted
// file, a plain .xml, and folders whose files are all encrypted (allenc), mixed (mixed), or absent
// (empty, onlyfolders).
class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        // The medium's name becomes the root node's relativePath, which is checked as "STICK" in
        // the tree test.
        root = fs::path(h.medium("STICK", false));
        writeText(root / "a.txt", std::string(1023, 'a'));
        writeText(root / "B.bin", std::string(1024, 'b'));
        writeText(root / "c.dat", std::string(1048575, 'c'));
        writeEncrypted(root / "report.txt.xml", "quarterly figures");
        writeText(root / "fake.xml", std::string(3000, 'x')); // an .xml file that is not encrypted
        writeEncrypted(root / "allenc" / "one.xml", "1");
        writeEncrypted(root / "allenc" / "sub" / "two.xml", "2");
        // Five encrypted files outnumber the single plain one under deep, so mixed's NO must come
        // from any plain file, not from a majority.
        for (int i = 0; i < 5; ++i)
            writeEncrypted(root / "mixed" / ("e" + std::to_string(i) + ".xml"), "e");
        writeText(root / "mixed" / "deep" / "plain.txt", "plain");
        fs::create_directories(root / "empty");
        fs::create_directories(root / "onlyfolders" / "inner");
        // An ASSERT in SetUp ends the test before its body runs when the browser fails to start on
        // the drive.
        ASSERT_TRUE(h.start(drive(root.string())));
    }

    // Reads one column as the table shows it, row by row. A row with no value becomes "-", so
    // every row keeps its place, and "-" is ranked lowest in the Encrypted order check.
    std::vector<std::u16string> column(std::string_view key) const {
        std::vector<std::u16string> out;
        for (int r = 0; r < h.table.numberOfRowsInTableView(); ++r)
            out.push_back(h.table.objectValue(key, r).value_or(u"-"));
        return out;
    }

    // h is declared before root, so it is built first; root is filled only in SetUp.
    Harness h;
    fs::path root;
};

TEST_F(Browser, RowsCarryTheirValues) {
    const FileRow& a = rowNamed(h, u"a.txt");
    EXPECT_EQ(a.size, u"1023 Bytes");
    EXPECT_EQ(a.actualFileSize, 1023u);
    EXPECT_EQ(a.type, u"txt file");
    EXPECT_EQ(a.fullPath, (root / "a.txt").string());
    EXPECT_EQ(a.dateModified, dateText(a.actualDateModified));
    EXPECT_EQ(rowNamed(h, u"B.bin").size, u"1 KB");
    EXPECT_EQ(rowNamed(h, u"c.dat").size, u"1023 KB");

    const FileRow& folder = rowNamed(h, u"allenc");
    EXPECT_EQ(folder.size, u"");
    EXPECT_EQ(folder.actualFileSize, 0u);
    EXPECT_EQ(folder.type, u"Folder");
    // The text value of a folder's numeric size is "0", not empty like its Size text.
    EXPECT_EQ(folder.value("ActualFileSize"), u"0");

    EXPECT_EQ(encryptedOf(h, u"report.txt.xml"), u"YES");
    EXPECT_EQ(encryptedOf(h, u"fake.xml"), u"NO");
    EXPECT_EQ(encryptedOf(h, u"a.txt"), u"NO");
    EXPECT_EQ(encryptedOf(h, u"allenc"), u"YES");      // every file encrypted, in sub-folders too
    EXPECT_EQ(encryptedOf(h, u"mixed"), u"NO");        // one plain file among encrypted ones
    EXPECT_EQ(encryptedOf(h, u"empty"), std::nullopt); // no files: no value
    EXPECT_EQ(encryptedOf(h, u"onlyfolders"), std::nullopt);
    EXPECT_EQ(rowNamed(h, u"empty").value("Encrypted"), std::nullopt);
}

TEST_F(Browser, RebuiltRowsAreSortedByNameWithNothingSelected) {
    // The names are in case-insensitive order. "a.txt" comes before "allenc" because '.' sorts
    // before 'l', and "B.bin" falls between "allenc" and "c.dat" despite its capital.
    EXPECT_EQ(h.names(),
              (std::vector<std::u16string>{u"a.txt", u"allenc", u"B.bin", u"c.dat", u"empty", u"fake.xml",
                                           u"mixed", u"onlyfolders", u"report.txt.xml"}));
    EXPECT_TRUE(h.tableView.selection.empty());
    EXPECT_TRUE(h.tableView.focused);
    EXPECT_EQ(h.table.columnPreviouslyClicked(), "Name");
    EXPECT_FALSE(h.tableView.changing);

    // Rows 2 and 5 are "B.bin" and "fake.xml"; the rebuild below must drop them from the
    // selection.
    h.tableView.select({2, 5});
    h.table.setFilesForTableView(); // rebuilt: the order by name again, the selection gone
    EXPECT_TRUE(h.tableView.selection.empty());
    EXPECT_EQ(h.names().front(), u"a.txt");
}

TEST_F(Browser, ColumnClicksSortThenReverse) {
    // A first click on a new column sorts ascending by its underlying value, the byte count, not
    // the Size text.
    h.table.didClickTableColumn("Size");
    const auto ascending = h.names();
    std::vector<std::uint64_t> sizes;
    for (const auto& r : h.table.fileRecords())
        sizes.push_back(r.actualFileSize);
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    EXPECT_EQ(h.tableView.sortColumn, "Size");
    EXPECT_FALSE(h.tableView.reversed);

    h.table.didClickTableColumn("Size"); // the same column: the order reversed
    auto reversed = ascending;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(h.names(), reversed);
    EXPECT_TRUE(h.tableView.reversed);
    // A third click returns to ascending, so repeated clicks on one column toggle the direction.
    h.table.didClickTableColumn("Size");
    EXPECT_EQ(h.names(), ascending);

    h.table.didClickTableColumn("Type");
    h.table.didClickTableColumn("Encrypted"); // right after Type: ascending by Encrypted
    const auto values = column("Encrypted");
    // Ranks no value below NO below YES; only that group order is checked, not the order within
    // each group.
    auto rank = [](const std::u16string& v) { return v == u"-" ? 0 : v == u"NO" ? 1 : 2; };
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end(),
                               [&](const auto& x, const auto& y) { return rank(x) < rank(y); }));
    EXPECT_EQ(h.table.columnPreviouslyClicked(), "Encrypted");

    h.table.didClickTableColumn("Date Modified");
    std::vector<TimePoint> dates;
    for (const auto& r : h.table.fileRecords())
        dates.push_back(r.actualDateModified);
    EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));
    h.table.didClickTableColumn("Nonsense"); // not a column: nothing happens
    // The unknown column left the remembered column as it was.
    EXPECT_EQ(h.table.columnPreviouslyClicked(), "Date Modified");
}

TEST_F(Browser, SelectedRowsStaySelectedByName) {
    h.tableView.select({1, 3}); // "allenc", "c.dat"
    // The sort moves rows, so the selected indexes below are mapped back to names.
    h.table.didClickTableColumn("Size");
    std::vector<std::u16string> selected;
    for (const int i : h.tableView.selectedRowIndexes())
        selected.push_back(h.table.fileRecords()[static_cast<std::size_t>(i)].name);
    // Sorted because the index order after a sort need not match name order.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<std::u16string>{u"allenc", u"c.dat"}));
    // Reversing keeps both rows selected as well.
    h.table.didClickTableColumn("Size");
    EXPECT_EQ(h.tableView.selection.size(), 2u);
}

// The sort is the table's quicksort exactly: compared with the procedure written out recursively on
// the keys themselves, over inputs full of equal keys.
void referenceQuickSort(std::vector<std::int64_t>& k, std::vector<std::size_t>& o, long lo, long hi) {
    // The ranges are inclusive and signed. n = 0 gives hi = -1 and n = 1 gives lo == hi, and both
    // return here.
    if (lo >= hi)
        return;
    // The middle element is swapped to the front as the pivot, and o is moved with k so the
    // permutation can be compared.
    const long p = (lo + hi) / 2;
    std::swap(k[lo], k[p]);
    std::swap(o[lo], o[p]);
    const std::int64_t pivot = k[lo];
    long i = lo + 1, j = hi;
    while (i <= j) {
        // Keys equal to the pivot stay on the left, so with many equal keys the final order of o
        // is particular to this scheme rather than stable.
        while (i <= hi && k[i] <= pivot)
            ++i;
        // j cannot pass lo, because k[lo] is the pivot and is never greater than itself.
        while (j >= lo && k[j] > pivot)
            --j;
        if (i < j) {
            std::swap(k[i], k[j]);
            std::swap(o[i], o[j]);
        }
    }
    // j ends on the last key not greater than the pivot, which is where the pivot belongs. For
    // keys [1,0,1], the pivot is 0 at index 0, j stops at 0, and the recursion covers (0,-1) and
    // (1,2).
    std::swap(k[lo], k[j]);
    std::swap(o[lo], o[j]);
    referenceQuickSort(k, o, lo, j - 1);
    referenceQuickSort(k, o, j + 1, hi);
}

TEST(QuickSort, LeavesRowsInTheOrderTheProcedureDoes) {
    // A fixed seed makes every run draw the same keys.
    std::mt19937 random(7);
    // distinct = 1 makes all keys equal, which is the hardest case for where equal keys end up.
    for (const int distinct : {1, 2, 3, 10, 1000}) {
        for (const std::size_t n : {0, 1, 2, 3, 17, 500}) {
            std::vector<std::int64_t> keys(n);
            for (auto& k : keys)
                k = static_cast<std::int64_t>(random() % static_cast<unsigned>(distinct));
            std::vector<std::size_t> order(n), expectedOrder(n);
            // Both orders start as the identity, so each records which original row ends at each
            // place.
            std::iota(order.begin(), order.end(), 0);
            std::iota(expectedOrder.begin(), expectedOrder.end(), 0);
            auto expectedKeys = keys;
            referenceQuickSort(expectedKeys, expectedOrder, 0, static_cast<long>(n) - 1);
            quickSortList(keys, order, 0, static_cast<long>(n) - 1);
            EXPECT_EQ(order, expectedOrder) << n << " rows, " << distinct << " keys";
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        }
    }
}

TEST(QuickSort, TextRanksFollowTheComparison) {
    const std::vector<std::u16string_view> texts{u"b", u"A", u"a", u"C", u"", u"B"};
    // Texts get dense ranks under the comparison, and texts that compare equal share one. "" is 0,
    // "A"/"a" is 1, "b"/"B" is 2, and "C" is 3.
    const auto ranks = textRanks(texts, compareCaseInsensitive);
    EXPECT_EQ(ranks, (std::vector<std::int64_t>{2, 1, 1, 3, 0, 2}));
    std::vector<std::int64_t> keys = ranks;
    // Reverses the element order: {2,1,1,3,0,2} becomes {2,0,3,1,1,2}.
    reverseRows(keys);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{2, 0, 3, 1, 1, 2}));
}

// The main menu's enabling, by the selection and the drive.
TEST(Menus, MainMenuEnabling) {
    struct Case {
        const char* fs;
        std::vector<std::u16string> selected; // rows by name
        std::u16string recent;                // the most recently selected
        const char* expected;                 // Add Delete Encrypt Decrypt Refresh: 1/0
    };
    // By these cases, vfat always enables Add and Refresh and enables Delete once anything is
    // selected. ntfs and udf enable only Refresh, plus Decrypt when the most recent row is not NO.
    const Case cases[] = {
        {"vfat", {}, u"", "10001"},
        {"vfat", {u"plain.txt"}, u"plain.txt", "11101"},
        {"vfat", {u"enc.xml"}, u"enc.xml", "11011"},
        {"vfat", {u"empty"}, u"empty", "11111"}, // no value: neither YES nor NO
        {"vfat", {u"enc.xml", u"enc2.xml"}, u"enc2.xml", "11011"},
        {"vfat", {u"plain.txt", u"plain2.txt"}, u"plain2.txt", "11101"},
        {"vfat", {u"plain.txt", u"enc.xml"}, u"enc.xml", "11111"},
        {"vfat", {u"empty", u"empty2"}, u"empty2", "11101"}, // all equal and not YES
        {"ntfs", {}, u"", "00001"},
        {"ntfs", {u"plain.txt"}, u"plain.txt", "00001"},
        {"ntfs", {u"enc.xml"}, u"enc.xml", "00011"},
        {"ntfs", {u"empty"}, u"empty", "00011"},                     // treated as not "NO"
        {"ntfs", {u"enc.xml", u"plain.txt"}, u"plain.txt", "00001"}, // the most recent row decides
        {"ntfs", {u"plain.txt", u"enc.xml"}, u"enc.xml", "00011"},
        {"udf", {u"enc.xml"}, u"enc.xml", "00011"},
    };
    for (const Case& c : cases) {
        Harness h;
        const fs::path root = h.medium(
            "D", false, c.fs, c.fs == std::string("udf") ? DriveKind::Optical : DriveKind::Removable);
        writeText(root / "plain.txt", "p");
        writeText(root / "plain2.txt", "p");
        writeEncrypted(root / "enc.xml", "e");
        writeEncrypted(root / "enc2.xml", "e");
        fs::create_directories(root / "empty");
        fs::create_directories(root / "empty2");
        ASSERT_TRUE(h.start(drive(root.string())));
        std::vector<int> rows;
        int recent = -1;
        // Names are turned into row indexes in the table's current order, and the index of the
        // named most-recent row is noted separately.
        for (const auto& name : c.selected) {
            const auto& recs = h.table.fileRecords();
            const auto it =
                std::find_if(recs.begin(), recs.end(), [&](const FileRow& r) { return r.name == name; });
            rows.push_back(static_cast<int>(it - recs.begin()));
            if (name == c.recent)
                recent = rows.back();
        }
        // The selection and the recent row are set directly, so the recent row can be any selected
        // one regardless of index order.
        h.tableView.selection = rows;
        h.tableView.recent = recent;
        std::string got;
        // The order of the titles matches the digits of the expected string.
        for (const std::u16string_view title :
             {kMenuAddFilesFolders, kMenuDelete, kMenuEncrypt, kMenuDecrypt, std::u16string_view(u"Refresh")})
            got += h.table.validateMenuItem(title) ? '1' : '0';
        EXPECT_EQ(got, c.expected) << c.fs << " with " << c.selected.size() << " rows";
        // The device default password commands follow the session state, on every drive.
        EXPECT_FALSE(h.table.validateMenuItem(kMenuSuspendDDP));
        EXPECT_FALSE(h.table.validateMenuItem(kMenuReinstateDDP));
        EXPECT_TRUE(h.table.validateMenuItem(u"Set/Modify Device Default Password"));
        h.table.passwords().isDeviceDefaultPasswordSet = true;
        EXPECT_TRUE(h.table.validateMenuItem(kMenuSuspendDDP));
        // With this second pair of flags, Suspend turns off and Reinstate turns on.
        h.table.passwords() = {false, true};
        EXPECT_FALSE(h.table.validateMenuItem(kMenuSuspendDDP));
        EXPECT_TRUE(h.table.validateMenuItem(kMenuReinstateDDP));
    }
}

TEST(Menus, ContextMenuByTheSelection) {
    using A = MenuAction;
    struct Case {
        const char* fs;
        std::vector<std::u16string> selected;
        std::vector<A> expected;
        // none separates "no menu at all" from a menu with no items, as for a plain file on ntfs.
        bool none = false;
    };
    const Case cases[] = {
        {"vfat", {}, {}, true},
        {"vfat", {u"plain.txt"}, {A::OpenFile, A::EncryptionSuccessFail, A::DeleteFileFolder}},
        {"vfat", {u"enc.xml"}, {A::OpenFile, A::DecryptionSuccessFail, A::DeleteFileFolder}},
        {"vfat", {u"empty"}, {A::OpenFile, A::DecryptionSuccessFail, A::DeleteFileFolder}},
        {"vfat", {u"enc.xml", u"enc2.xml"}, {A::DecryptAllSelectedFiles, A::DeleteFileFolder}},
        {"vfat", {u"plain.txt", u"plain2.txt"}, {A::EncryptAllSelectedFiles, A::DeleteFileFolder}},
        {"vfat",
         {u"plain.txt", u"plain2.txt", u"enc.xml"},
         {A::EncryptAllSelectedFiles, A::DecryptAllSelectedFiles, A::DeleteFileFolder}},
        {"ntfs", {u"plain.txt"}, {}},
        {"ntfs", {u"enc.xml"}, {A::DecryptionSuccessFail}},
        {"ntfs", {}, {}, true},
    };
    for (const Case& c : cases) {
        Harness h;
        const fs::path root = h.medium("D", false, c.fs);
        writeText(root / "plain.txt", "p");
        writeText(root / "plain2.txt", "p");
        writeEncrypted(root / "enc.xml", "e");
        writeEncrypted(root / "enc2.xml", "e");
        fs::create_directories(root / "empty");
        ASSERT_TRUE(h.start(drive(root.string())));
        std::vector<int> rows;
        for (const auto& name : c.selected) {
            const auto& recs = h.table.fileRecords();
            rows.push_back(static_cast<int>(
                std::find_if(recs.begin(), recs.end(), [&](const FileRow& r) { return r.name == name; }) -
                recs.begin()));
        }
        h.tableView.select(rows);
        EXPECT_FALSE(h.table.doSingleClick(false)); // without Control: only the selection changes
        const auto menu = h.table.doSingleClick(true);
        if (c.none) {
            EXPECT_FALSE(menu);
            continue;
        }
        ASSERT_TRUE(menu);
        // The title, with its leading space, must match exactly.
        EXPECT_EQ(menu->title, u" Contextual Menu");
        std::vector<A> actions;
        for (const auto& item : menu->items)
            actions.push_back(item.action);
        EXPECT_EQ(actions, c.expected) << c.fs << " " << c.selected.size();
        for (const auto& item : menu->items) {
            // Single and all-selected encryption share one text, and every action not named here
            // takes the decrypt text.
            const char* key =
                item.action == A::OpenFile           ? "MESSAGE_CONTEXT_SENSITIVE_MENU_OPEN"
                : item.action == A::DeleteFileFolder ? "MESSAGE_CONTEXT_SENSITIVE_MENU_DELETE"
                : (item.action == A::EncryptionSuccessFail || item.action == A::EncryptAllSelectedFiles)
                    ? "MESSAGE_CONTEXT_SENSITIVE_MENU_ENCRYPT"
                    : "MESSAGE_CONTEXT_SENSITIVE_MENU_DECRYPT";
            EXPECT_EQ(item.title, shippedStrings().localizedString(key));
        }
    }
}

TEST_F(Browser, AboutJoinsItsThreeTexts) {
    h.table.aboutDialogBoxInHelp();
    const StringTable& s = shippedStrings();
    // Exactly one sheet, so the three texts are joined into a single message rather than shown one
    // after another.
    ASSERT_EQ(h.sheets.shown.size(), 1u);
    EXPECT_EQ(h.sheets.shown[0].text, s.localizedString("MESSAGE_ABOUT_DLG_TITLE") + u"\n\n" +
                                          s.localizedString("MESSAGE_ABOUT_DLG_COPYRIGHT") + u"\n\n" +
                                          s.localizedString("MESSAGE_ABOUT_DLG_VERSION"));
    EXPECT_EQ(h.sheets.shown[0].parent, SheetParent::MainWindow);
}

TEST_F(Browser, CommandsOfLaterFlowsSaySoPlainly) {
    // The menu method and the performed action both lead to the same not-available sheet.
    h.table.encryptFileFolder();
    h.table.perform(MenuAction::DeleteFileFolder);
    ASSERT_EQ(h.sheets.shown.size(), 2u);
    for (const auto& s : h.sheets.shown)
        EXPECT_EQ(s.text, shippedStrings().localizedString("MESSAGE_COMMAND_NOT_AVAILABLE"));
}

TEST_F(Browser, OpeningRows) {
    // Selects the single row with the given name in the current table order.
    auto select = [&](std::u16string_view name) {
        const auto& recs = h.table.fileRecords();
        h.tableView.select({static_cast<int>(
            std::find_if(recs.begin(), recs.end(), [&](const FileRow& r) { return r.name == name; }) -
            recs.begin())});
    };
    select(u"a.txt");
    h.table.doDoubleClick();
    // A single file row is handed to the desktop by its full path.
    EXPECT_EQ(h.desktop.opened, std::vector<std::string>{(root / "a.txt").string()});

    h.tableView.select({0, 1});
    h.table.doDoubleClick(); // two rows: the selection is cleared
    EXPECT_TRUE(h.tableView.selection.empty());

    // A folder opens in the tree, which then shows it in the table.
    select(u"allenc");
    h.table.doDoubleClick();
    // Opening a folder records its name and moves the tree's selection to it. The table then lists
    // that folder's contents.
    EXPECT_EQ(h.session.selectedItemInTableView, "allenc");
    ASSERT_TRUE(h.session.selectedItem);
    EXPECT_EQ(h.session.selectedItem->fullPath(), (root / "allenc").string());
    EXPECT_EQ(h.names(), (std::vector<std::u16string>{u"one.xml", u"sub"}));
    EXPECT_EQ(h.outlineView.itemAtRow(h.outlineView.selectedRow())->relativePath(), "allenc");
}

TEST_F(Browser, TreeNodesCacheTheirChildrenUntilAReload) {
    auto rootNode = h.outline.rootItem();
    EXPECT_EQ(rootNode->relativePath(), "STICK");
    EXPECT_EQ(rootNode->fullPath(), root.string());
    // A null item stands for the outline's top level, which has the one root node.
    EXPECT_EQ(h.outline.numberOfChildrenOfItem(nullptr), 1);
    EXPECT_EQ(h.outline.childOfItem(0, nullptr), rootNode.get());
    EXPECT_TRUE(h.outline.isItemExpandable(nullptr));
    std::set<std::string> names;
    for (int i = 0; i < rootNode->numberOfChildren(); ++i)
        names.insert(rootNode->childAtIndex(i)->relativePath());
    EXPECT_EQ(names, (std::set<std::string>{"allenc", "empty", "mixed", "onlyfolders"})); // folders only

    // The folder is created after the root's children were read, so the count below still shows
    // the earlier four.
    fs::create_directories(root / "later");
    EXPECT_EQ(rootNode->numberOfChildren(), 4); // cached
    for (int i = 0; i < 4; ++i) {
        OutlineViewNode* child = rootNode->childAtIndex(i);
        // Among these folders, exactly the ones holding a subfolder are expandable; empty has
        // none.
        EXPECT_EQ(h.outline.isItemExpandable(child), child->relativePath() == "mixed" ||
                                                         child->relativePath() == "allenc" ||
                                                         child->relativePath() == "onlyfolders");
        EXPECT_EQ(child->parent(), rootNode);
        EXPECT_EQ(child->indexInParent(), i);
    }
    h.outline.reloadOutlineView();
    // The reload reads the drive again and finds the new folder.
    EXPECT_EQ(h.outline.rootItem()->numberOfChildren(), 5);

    // A node whose path is not a readable folder holds the marker -1.
    OutlineViewNode gone(h.session, "missing", nullptr, root.string());
    EXPECT_EQ(gone.numberOfChildren(), -1);
    EXPECT_EQ(gone.children(), nullptr);
    EXPECT_EQ(gone.childAtIndex(0), nullptr);
    EXPECT_EQ(gone.fullPath(), (root / "missing").string());
}

TEST_F(Browser, ReloadReexpandsFoldersByName) {
    // A linear scan of the visible outline rows; -1 means the name is not shown.
    auto rowOf = [&](const std::string& name) {
        for (int r = 0; r < h.outlineView.numberOfRows(); ++r)
            if (h.outlineView.itemAtRow(r)->relativePath() == name)
                return r;
        return -1;
    };
    h.outlineView.expandItem(h.outlineView.itemAtRow(rowOf("mixed")));
    h.outlineView.expandItem(h.outlineView.itemAtRow(rowOf("onlyfolders")));
    // deep is visible only because mixed was expanded above.
    h.outlineView.selectRow(rowOf("deep"));
    const int selectedRow = h.outlineView.selectedRow();
    ASSERT_EQ(h.session.selectedItem->relativePath(), "deep");
    const auto* before = h.session.selectedItem.get();

    // Nothing changed on the drive: the same folders open, the same row selected, with new nodes.
    h.session.nc.post(kTableViewContentsChanged); // as after an add or a delete
    EXPECT_EQ(h.outlineView.selectedRow(), selectedRow);
    ASSERT_TRUE(h.session.selectedItem);
    EXPECT_EQ(h.session.selectedItem->relativePath(), "deep");
    // The selection is a new node with the same name, so nodes are not carried across the reload.
    EXPECT_NE(h.session.selectedItem.get(), before);
    EXPECT_EQ(h.names(), std::vector<std::u16string>{u"plain.txt"});
    // inner is visible again, so onlyfolders was expanded again by its name.
    EXPECT_NE(rowOf("inner"), -1);

    // A folder renamed meanwhile is matched by name, so it stays collapsed.
    fs::rename(root / "onlyfolders", root / "renamed");
    h.outline.reloadOutlineView();
    // The expanded folders are remembered as names, so the renamed folder matches nothing.
    const auto expandedNow = h.outline.expandedState();
    EXPECT_NE(std::find(expandedNow.begin(), expandedNow.end(), "mixed"), expandedNow.end());
    EXPECT_EQ(std::find(expandedNow.begin(), expandedNow.end(), "renamed"), expandedNow.end());
    EXPECT_EQ(rowOf("inner"), -1);
    EXPECT_NE(rowOf("renamed"), -1);
    // The remembered row is selected again, whatever node is there now.
    const int expected = selectedRow < h.outlineView.numberOfRows() ? selectedRow : -1;
    EXPECT_EQ(h.outlineView.selectedRow(), expected);
    if (expected >= 0) {
        EXPECT_EQ(h.session.selectedItem.get(), h.outlineView.itemAtRow(expected));
    }
}

TEST_F(Browser, AFolderThatBecameAFileIsShownAsItsOwnRow) {
    // Row 0 is the root, and expanding it makes its folders visible rows.
    h.outlineView.expandItem(h.outlineView.itemAtRow(0));
    int row = -1;
    for (int r = 0; r < h.outlineView.numberOfRows(); ++r)
        if (h.outlineView.itemAtRow(r)->relativePath() == "empty")
            row = r;
    ASSERT_GE(row, 0);
    fs::remove(root / "empty");
    // "now a file" is 10 characters, which the size text below expects as 10 Bytes.
    writeText(root / "empty", "now a file");
    h.outlineView.selectRow(row);
    // Selecting the stale folder row lists the path itself as one file row instead of reading it
    // as a folder.
    ASSERT_EQ(h.table.numberOfRowsInTableView(), 1);
    EXPECT_EQ(h.names(), std::vector<std::u16string>{u"empty"});
    EXPECT_EQ(h.table.fileRecords()[0].size, u"10 Bytes");
}

} // namespace
