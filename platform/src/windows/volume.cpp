// Volume facts on Windows: the sector size and file system of the volume that holds a path.
#include "platform/volume.h"

#include "win_util.h"

#include <cwctype>
#include <vector>

namespace ferry::platform {

namespace {

// The root of the volume that holds `path` ("C:\\", "\\\\server\\share\\" or a mount point).
bool volumeRoot(const std::string& path, std::wstring& root) {
    const std::wstring full = win::longPath(path);
    std::vector<wchar_t> buf(full.size() + 2);
    if (!::GetVolumePathNameW(full.c_str(), buf.data(), static_cast<DWORD>(buf.size())))
        return false;
    root.assign(buf.data());
    if (root.empty() || root.back() != L'\\')
        root.push_back(L'\\');
    return true;
}

class WindowsVolumeInfo final : public VolumeInfo {
public:
    bool sectorSize(const std::string& path, std::uint32_t& bytesPerSector) const override {
        std::wstring root;
        if (!volumeRoot(path, root))
            return false;
        DWORD sectorsPerCluster = 0, bytes = 0, freeClusters = 0, clusters = 0;
        if (!::GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytes, &freeClusters, &clusters) || bytes == 0)
            bytes = kDefaultSectorSize; // a share or a volume that does not say: the format's ordinary size
        bytesPerSector = bytes;
        return true;
    }

    bool fileSystemType(const std::string& path, std::string& type) const override {
        std::wstring root;
        if (!volumeRoot(path, root))
            return false;
        wchar_t name[MAX_PATH + 1] = {};
        if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
            return false;
        std::wstring lower(name);
        for (auto& c : lower)
            c = static_cast<wchar_t>(std::towlower(c));
        // Windows calls ISO 9660 "CDFS"; the other names are the ones the format's readers know.
        type = lower == L"cdfs" ? "iso9660" : win::narrow(lower);
        return true;
    }
};

} // namespace

const VolumeInfo& systemVolumeInfo() {
    static const WindowsVolumeInfo info;
    return info;
}

} // namespace ferry::platform
