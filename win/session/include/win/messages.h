// The explorer program's own texts: every message, caption and fixed name it shows or uses, exactly as
// they stand. "\t", "\r" and "\n" are the control characters themselves.
#pragma once

#include <string_view>

namespace ferry::win::text {

inline constexpr std::u16string_view kAppTitle = u"Removable Storage Access Utility";

// Start-up and device binding.
inline constexpr std::string_view kInstanceName = "StellwickAccessUtility";
inline constexpr std::u16string_view kClientServiceKey =
    u"SYSTEM\\CurrentControlSet\\Services\\RemovableStorageService";
inline constexpr std::u16string_view kClientImagePathValue = u"ImagePath";
inline constexpr std::string_view kTemporaryFolderName = "KVTemp";

inline constexpr std::u16string_view kAlreadyRunning =
    u"An instance of Removable Storage Access Utility is already running.";
inline constexpr std::u16string_view kInternalError =
    u"Removable Storage Access Utility has encountered an internal error. Please close the application and "
    u"launch it again. If the problem persist please contact your administrator.";
inline constexpr std::u16string_view kClientInstalled =
    u"This Removable Storage Access Utility cannot be launched on a machine that has LUM Removable Storage "
    u"software installed. Please contact your administrator if you have any questions.";
inline constexpr std::u16string_view kNotRemovable =
    u"Removable Storage Access Utility can only be used, when launched from a removable storage device. "
    u"Please launch the utility from a removable storage device to view the contents of the device. Please "
    u"contact your administrator if you have any questions.";
inline constexpr std::u16string_view kNewDevice =
    u"A new removable storage device has been detected, Removable Storage Access Utility supports only a "
    u"single removable storage device at a time. To use new device with this utility, please remove your "
    u"already inserted device and reinsert this device.";

// Wait windows.
inline constexpr std::u16string_view kWaitLoading = u"Please wait while Access Utility is being loaded";
inline constexpr std::u16string_view kWaitEncrypting = u"Please wait while file(s) are being encrypted ";

// The explorer views.
inline constexpr std::u16string_view kDeviceNotFound =
    u"Removable Storage Acess Utility could not locate a removable storage device to load. Please try "
    u"reinserting the device again. Please contact your administrator if you have any questions.";
inline constexpr std::u16string_view kFoldersModified =
    u"Some folder(s) have been modified or renamed in this drive outside the Access Utility. To update your "
    u"folder view, the Access Utility will refresh now.";
inline constexpr std::u16string_view kItemVanished =
    u"Opened file/folder could not be found.  Application's view will refresh now.";

// Leaving: the temporary folder could not be emptied.
inline constexpr std::u16string_view kTemporaryFilesInUse =
    u"The Access Utility attempted to remove sensitive, unencrypted files in your default temporary "
    u"directory, but some files are open or are in use. To continue, close these files that were opened "
    u"using the Access Utility, then click Retry.";

// The list's column headings, left to right.
inline constexpr std::u16string_view kColumnName = u"Name";
inline constexpr std::u16string_view kColumnSize = u"Size";
inline constexpr std::u16string_view kColumnType = u"Type";
inline constexpr std::u16string_view kColumnDate = u"Date Modified";
inline constexpr std::u16string_view kColumnEncrypted = u"Encrypted";
inline constexpr std::u16string_view kYes = u"Yes";
inline constexpr std::u16string_view kNo = u"No";

// Help and about.
inline constexpr std::string_view kHelpFileName = "Removable_Storage_Access_Utility_Help.html";
inline constexpr std::u16string_view kAboutCaption = u"About the Removable Storage Access Utility";

} // namespace ferry::win::text
