// A started session on a fake drive (a folder of real files), with the scripted UI port, the file work on
// the real engine, the user's certificate stores in a folder of the test's own and a clock that moves only
// when told. The policy comes from a real policy block appended to the program's file on the drive.
#pragma once

#include "real_files.h"
#include "win_fakes.h"

#include "platform/registry.h"
#include "policy/policy_block.h"
#include "win/engine_file_work.h"
#include "win/explorer_app.h"
#include "win/explorer_doc.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace win_test {

struct SessionFixture : ::testing::Test {
    void SetUp() override {
        ferry::platform::setRegistry(std::make_shared<ferry::platform::MemoryRegistry>());
        fs::create_directories(stores / "user" / "MY");
        ::setenv("FERRY_CERTSTORE_DIR", stores.c_str(), 1);
        ferry::platform::setCertStoreProvider(nullptr);
    }
    void TearDown() override {
        ::unsetenv("FERRY_CERTSTORE_DIR");
        ferry::platform::setRegistry(nullptr);
    }

    // Starts the session bound to the drive, with `block` appended to the program (none: the defaults).
    void start(std::optional<ferry::policy::PolicyBlock> block = std::nullopt,
               DriveKind kind = DriveKind::Removable) {
        fs::create_directories(drive);
        fs::create_directories(out);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        writeText(program, "the program");
        if (block) {
            ASSERT_EQ(ferry::policy::writePolicyBlock(program.string(), *block), S_OK);
        }
        drives.volumes = {volume("/", DriveKind::Fixed, BusType::Other, 1),
                          volume(drive.string(), kind, BusType::Usb, 2),
                          volume((dir / "cdrom").string(), DriveKind::Optical, BusType::Other, 3)};
        fs::create_directories(dir / "cdrom");
        const ferry::win::StartupPlatform computer{lock, drives, registry, program.string(),
                                                   runtime.string()};
        ASSERT_EQ(app.startup(computer, {}, ui), ferry::win::StartupResult::Run);
        ui.asked.clear();
    }

    // The drive as `ferry drive prepare` leaves it: the programs at the top, their support folders, and
    // the manifest that lists them (the program file of the fixture among them). Returns the files with
    // their contents.
    std::map<fs::path, std::string> prepareDrive() {
        std::map<fs::path, std::string> files = {
            {drive / "ferrywin.sh", "#!/bin/sh launcher"},
            {drive / "ferrymac", "another program"},
            {drive / "FerryFiles" / "lib" / "libQt6Core.so.6", "a library"},
            {drive / "FerryFiles" / "doc" / "ferry.1", "the manual"},
            {drive / "Ferrymac" / "Ferrymac.dmg" / "ferrymac.bin", "the Mac program"},
        };
        std::string manifest;
        for (const auto& [path, content] : files) {
            fs::create_directories(path.parent_path());
            writeText(path, content);
            manifest += std::string(64, '0') + "  " + path.lexically_relative(drive).string() + "\n";
        }
        manifest += std::string(64, '0') + "  ferrywin\n";
        writeText(drive / "FerryFiles" / "manifest.sha256", manifest);
        files[program] = readAll(program);
        files[drive / "FerryFiles" / "manifest.sha256"] = manifest;
        return files;
    }

    static ferry::policy::PolicyBlock policyWith(std::function<void(ferry::policy::PolicyBlock&)> change) {
        ferry::policy::PolicyBlock b;
        change(b);
        return b;
    }

    ferry::win::FileRow row(const fs::path& p) const {
        ferry::win::FileRow r;
        r.path = p.string();
        r.name = p.filename().string();
        r.isFolder = fs::is_directory(p);
        return r;
    }

    static ferry::win::PasswordPromptAnswer typed(const std::u16string& password, bool makeDefault = false) {
        ferry::win::PasswordPromptAnswer a;
        a.action = ferry::win::PasswordPromptAction::Ok;
        a.password = password;
        a.makeDeviceDefault = makeDefault;
        return a;
    }
    static ferry::win::PasswordPromptAnswer cancelled() { return {}; }
    // The options dialog answered with OK.
    static ferry::win::EncryptOptionsAnswer
    options(const std::u16string& password, bool sameForAll = false,
            ferry::win::AesStrength strength = ferry::win::AesStrength::Aes256,
            std::vector<std::size_t> certificates = {}) {
        ferry::win::EncryptOptionsAnswer a;
        a.action = ferry::win::EncryptOptionsAction::Ok;
        a.password = password;
        a.confirmation = password;
        a.sameForAll = sameForAll;
        a.strength = strength;
        a.selectedCertificates = std::move(certificates);
        return a;
    }

    TempDir dir;
    fs::path drive = dir / "STICK";
    fs::path out = dir / "out";
    fs::path runtime = dir / "run";
    fs::path program = drive / "ferrywin";
    fs::path stores = dir / "stores"; // the user's and the computer's certificate stores
    FakeDrives drives;
    FakeLockTable locks;
    FakeInstanceLock lock{locks};
    std::shared_ptr<ferry::platform::MemoryRegistry> registry =
        std::make_shared<ferry::platform::MemoryRegistry>();
    ferry::win::CKVExplorerApp app;
    FakeUiPort ui;
    ferry::win::EngineFileWork work;
    FakeRunClock clock;
};

} // namespace win_test
