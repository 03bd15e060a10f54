// The program's file work, on the shared file engine: every output under a temporary name in its
// destination folder, flushed and renamed without replacing what the user did not agree to replace; an
// original wiped only after its encrypted copy is durable, read back, unlocked with every key and compared
// with it. What the engine reports becomes the workflows' outcome values.
#pragma once

#include "win/file_work.h"

#include "platform/volume.h"

namespace ferry::win {

class EngineFileWork final : public FileWork {
public:
    // `volumes`: where sector sizes and file system types come from (the system's when null).
    explicit EngineFileWork(const platform::VolumeInfo* volumes = nullptr) : m_volumes(volumes) {}

    std::unique_ptr<FileRun> beginRun(const RunSeams& seams) override;
    // The bytes an unprivileged user may still write on the volume (statvfs).
    std::optional<std::uint64_t> freeSpace(const std::string& folder) override;
    // Another process (or this one) holds the file open for writing.
    bool inUseElsewhere(const std::string& path) override;

private:
    const platform::VolumeInfo* m_volumes;
};

} // namespace ferry::win
