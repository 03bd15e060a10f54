// Finding the password of one encrypted file when decrypting or opening it: the device default password
// when one is set, then the passwords that opened files in this session in the order they were accepted,
// then the user with the decryption password sheet, which counts the attempts left (4, 3, 2, 1 with the
// fixed policy). A wrong typed password asks whether to try again (Yes is the default); after the last
// attempt the limit message ends the file. A typed password that opens the file is remembered for the
// session, and becomes the device default password when its box was ticked.
//
// One finder serves one file; the attempt count is not kept anywhere else and nothing waits between
// attempts.
#pragma once

#include "mac/file_work.h"
#include "mac/session_passwords.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"

namespace ferry::mac {

class DecryptionPasswordFinder : public PasswordSource {
public:
    DecryptionPasswordFinder(const StringTable& strings, SheetPort& sheets, SessionPasswords& passwords);

    std::optional<SecureWString> nextPassword(const LockedFile& file) override;
    void tried(const LockedFile& file, const SecureWString& password, bool opened) override;

    // The user cancelled the sheet, answered No, or ran out of attempts.
    bool stopped() const { return m_stopped; }
    int attempt() const { return m_attempt; }

private:
    enum class Stage { DeviceDefault, Cached, User };

    std::optional<SecureWString> ask(const LockedFile& file);

    const StringTable& m_strings;
    SheetPort& m_sheets;
    SessionPasswords& m_passwords;
    const int m_maxAttempts;

    Stage m_stage = Stage::DeviceDefault;
    std::size_t m_nextCached = 0;
    int m_attempt = 1;
    bool m_stopped = false;
    bool m_lastFromUser = false;
    bool m_deviceDefaultBox = false;
};

// The file's name as the sheets quote it: its last path component.
std::u16string displayName(const std::string& path);

} // namespace ferry::mac
