// The flows' file work over the shared file engine, with the Mac layout: the Mac reader (recognition by
// extension and size field, the chunk size its header states) and the Mac writer (text-built header,
// a 16-byte key, the password method). One engine run per call.
#pragma once

#include "mac/file_work.h"

#include "platform/volume.h"

namespace ferry::mac {

class EngineFileWork : public MacFileWork {
public:
    // `volumes`: where block sizes and file-system types come from (the system's when none is given).
    explicit EngineFileWork(const platform::VolumeInfo* volumes = nullptr) : m_volumes(volumes) {}

    bool isEncryptedFile(const std::string& path) override;
    EncryptedFileFacts inspect(const std::string& path) override;
    FolderContents walk(const std::string& folder) override;
    WorkOutcome decrypt(const std::string& source, const std::string& destinationFolder,
                        PasswordSource& passwords, bool replace) override;
    WorkOutcome copy(const std::string& source, const std::string& destinationFolder, bool replace) override;
    WorkOutcome encryptInto(const std::string& source, const std::string& destinationFolder,
                            const SecureWString& password, bool replace) override;
    WorkOutcome encryptInPlace(const std::string& path, const SecureWString& password, bool replace) override;
    WorkOutcome decryptToWorkingFolder(const std::string& source, const std::string& workingFolder,
                                       PasswordSource& passwords) override;
    WorkOutcome makeFolder(const std::string& path) override;
    std::optional<std::string> makeUniqueFolder(const std::string& parent, const std::string& prefix,
                                                bool privateToUser) override;
    WorkOutcome rename(const std::string& from, const std::string& to) override;
    WorkOutcome remove(const std::string& path) override;
    WorkOutcome removeExcept(const std::string& path,
                             const std::function<bool(const std::string&)>& keep) override;
    void allowOwnerWrite(const std::string& path) override;

private:
    const platform::VolumeInfo* m_volumes;
};

} // namespace ferry::mac
