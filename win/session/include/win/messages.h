// The explorer program's own texts: every message, caption and fixed name it shows or uses, exactly as
// they stand. "\t", "\r" and "\n" are the control characters themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferry::win::text {

// Most entries are UTF-16 texts that are shown; the four narrow std::string_view entries
// (kInstanceName, kTemporaryFolderName, kClipboardFormat and kHelpFileName) are names the program
// uses, not sentences.
inline constexpr std::u16string_view kAppTitle = u"Removable Storage Access Utility";

// Start-up and device binding.
inline constexpr std::string_view kInstanceName = "StellwickAccessUtility";
// The doubled backslashes are C++ escapes, so the stored value holds single backslashes and reads
// as four parts under SYSTEM. The two literal pieces join with nothing between them, so the second
// piece must keep its leading backslashes.
inline constexpr std::u16string_view kClientServiceKey =
    u"SYSTEM\\CurrentControlSet\\Services\\RemovableStorageService";
// A value name, kept as its own constant rather than appended to kClientServiceKey.
inline constexpr std::u16string_view kClientImagePathValue = u"ImagePath";
// Narrow, like the other file-system names here. open_and_track.h describes each working folder as
// KVTemp/<guid> inside the private temporary folder, with a <guid>.origin record beside it.
inline constexpr std::string_view kTemporaryFolderName = "KVTemp";

inline constexpr std::u16string_view kAlreadyRunning =
    u"An instance of Removable Storage Access Utility is already running.";
inline constexpr std::u16string_view kInternalError =
    u"Removable Storage Access Utility has encountered an internal error. Please close the application and "
    u"launch it again. If the problem persist please contact your administrator.";
inline constexpr std::u16string_view kClientInstalled =
    u"This Removable Storage Access Utility cannot be launched on a machine that has LUM Removable Storage "
    u"software installed. Please contact your administrator if you have any questions.";
// The comma after "used" and the other wording are part of the text, since the texts stand exactly
// as written.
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
// The blank after "encrypted" belongs to the text; kWaitLoading, kWaitDecrypting and kWaitCopying
// end without one.
inline constexpr std::u16string_view kWaitEncrypting = u"Please wait while file(s) are being encrypted ";

// The explorer views.
inline constexpr std::u16string_view kDeviceNotFound =
    u"Removable Storage Acess Utility could not locate a removable storage device to load. Please try "
    u"reinserting the device again. Please contact your administrator if you have any questions.";
// Two literal pieces joined with no separator; the blank that ends the first piece is the only
// space between "your" and "folder".
inline constexpr std::u16string_view kFoldersModified =
    u"Some folder(s) have been modified or renamed in this drive outside the Access Utility. To update your "
    u"folder view, the Access Utility will refresh now.";
// The two blanks after "found." are part of the text.
inline constexpr std::u16string_view kItemVanished =
    u"Opened file/folder could not be found.  Application's view will refresh now.";

// Leaving: the temporary folder could not be emptied.
inline constexpr std::u16string_view kTemporaryFilesInUse =
    u"The Access Utility attempted to remove sensitive, unencrypted files in your default temporary "
    u"directory, but some files are open or are in use. To continue, close these files that were opened "
    u"using the Access Utility, then click Retry.";

// Decryption.
inline constexpr std::u16string_view kDecryptFilesBrowseTitle =
    u"Removable Storage Access Utility\t\rPlease select a location to decrypt file/folder";
// The "\t\r" is a real tab followed by a carriage return placed between the program name and the
// instruction. kDecryptFilesBrowseTitle has the same shape.
inline constexpr std::u16string_view kDecryptFolderBrowseTitle =
    u"Removable Storage Access Utility\t\rPlease select a location to decrypt folder";
inline constexpr std::u16string_view kDestinationOnDevice =
    u"You must specify a destination for the decrypted file that differs from its device of origin.";
inline constexpr std::u16string_view kFolderDestinationInvalid =
    u"The path selected for decryption is invalid. Please select a different location";
// Blanks stand on both sides of the "\t\r" here, unlike the browse titles, where the program name
// runs straight into it.
inline constexpr std::u16string_view kSourceIsDestination =
    u"The path selected is invalid for decryption of the file. \t\r The source and destination cannot be "
    u"same.";
// The leading blank is part of the caption.
inline constexpr std::u16string_view kOverwriteCaption = u" Overwrite File/Folder";
inline constexpr std::u16string_view kFolderExists =
    u"Folder already exists. Do you want to overwrite an existing folder?";
inline constexpr std::u16string_view kFileExists =
    u"File already exists. Do you want to overwrite an existing file?";
inline constexpr std::u16string_view kDecryptSucceeded =
    u"Data was successfully copied to your chosen location.";
inline constexpr std::u16string_view kOperationFailed =
    u"The operation failed. Please try again. For questions, please contact your administrator";
inline constexpr std::u16string_view kFileInUse =
    u"The file you are trying to access is currently in use. Please close the file and try again.";
// The three pieces join with nothing added, so the blanks ending "the " and "card " are the only
// separators. The two blanks after "decryption." belong to the text.
inline constexpr std::u16string_view kCertificateNeeded =
    u"A certificate is needed for decryption.  If you have a certificate on a smart card, please insert the "
    u"card "
    u"and then click OK.";
// No placeholder; shown as it stands.
inline constexpr std::u16string_view kNoToken =
    u"Removable Storage Access Utility could not locate a token for decryption. Please try again.";
inline constexpr std::u16string_view kDriveDisconnected =
    u"The file could not be decrypted, as the drive was disconnected from the computer.";
// A caption only; the password sentence that follows takes its file name through withArgument at
// "%1".
inline constexpr std::u16string_view kIncorrectPasswordCaption = u"Incorrect Password Entered";
// %1: the file's name without ".xml".
inline constexpr std::u16string_view kIncorrectPassword =
    u"The password you have entered for file %1 is incorrect. \t\r\rYou must provide the proper credentials "
    u"to "
    u"decrypt the data before this operation can proceed.\t\rWould you like to try again?";
// No placeholder, unlike the attempt counters below.
inline constexpr std::u16string_view kAttemptsExceeded = u"You have exceeded the maximum number of attempts.";

// The password prompt (CLRSUPasswordDlg). %d: a number.
inline constexpr std::u16string_view kPasswordLabel = u"Password:";
// Filled by withNumber: withNumber(kAttemptsRemaining, 3) gives u"3 password attempts remaining.".
inline constexpr std::u16string_view kAttemptsRemaining = u"%d password attempts remaining.";
// The same words as kAttemptsRemaining without the final period; the two are distinct texts.
inline constexpr std::u16string_view kAttemptsRemainingAfterLock = u"%d password attempts remaining";
// Example: withNumber(kLockedFor, 30) gives u"You may attempt decryption again in 30 seconds.". A
// negative count would keep its minus sign, because withNumber writes exactly what std::to_string
// gives.
inline constexpr std::u16string_view kLockedFor = u"You may attempt decryption again in %d seconds.";
inline constexpr std::u16string_view kSmartCardChoice =
    u"Have certificate on a smart card (Enter card before clicking OK)";
inline constexpr std::u16string_view kMakeDefaultPassword = u"Make this password the device default password";
inline constexpr std::u16string_view kOk = u"OK";
inline constexpr std::u16string_view kCancel = u"Cancel";

// The encryption options (CLRSUEncryptDlg).
inline constexpr std::u16string_view kOptionsTitle = u"Options";
// The general wording. The next two entries are narrower versions that name only the password or
// only the certificate.
inline constexpr std::u16string_view kSameForAll = u"Use same password and/or certificate for all the files";
inline constexpr std::u16string_view kSameForAllPassword = u"Use same password for all the files";
inline constexpr std::u16string_view kSameForAllCertificate = u"Use same certificate for all the files";
inline constexpr std::u16string_view kViewDetails = u"View Details";
inline constexpr std::u16string_view kCancelAll = u"Cancel All";
inline constexpr std::u16string_view kPasswordGroup = u"Password";
inline constexpr std::u16string_view kCertificateGroup = u"Certificate";
inline constexpr std::u16string_view kEncryptionGroup = u"Encryption";
inline constexpr std::u16string_view kSelectedFileGroup = u"Selected File";
inline constexpr std::u16string_view kConfirmLabel = u"Confirm:";
inline constexpr std::u16string_view kUseBlankPassword = u"Use Blank Password";
// The text ends in a blank, which is kept. The pieces join without separators, so "ensure "
// supplies the space before "the".
inline constexpr std::u16string_view kExplainBoth =
    u"You may encrypt your files using a password, certificate, or both. If using only a certificate, please "
    u"ensure "
    u"the certificate is available on the computer you will be decrypting the file from. ";
inline constexpr std::u16string_view kExplainPassword =
    u"You may encrypt your files using a password. Please provide same password on the computer you will be "
    u"decrypting the file from.";
// Like kExplainBoth, this text ends with a trailing blank.
inline constexpr std::u16string_view kExplainCertificate =
    u"You may encrypt your files using a certificate only. Please ensure the certificates are available on "
    u"the "
    u"computer you will be decrypting the file from. ";
inline constexpr std::u16string_view kCertificateHint =
    u"If using certificates, please select them below. You may select multiple certificates for encryption.";
// Column headings, listed in the order the constants are declared.
inline constexpr std::u16string_view kColumnSelect = u"Select";
inline constexpr std::u16string_view kColumnCommonName = u"Common Name";
inline constexpr std::u16string_view kColumnIssuer = u"Issuer";
inline constexpr std::u16string_view kColumnExpiration = u"Expiration Date";
// The algorithm names appear only as shown labels; this file ties them to no key size value.
inline constexpr std::u16string_view kAes128 = u"AES 128";
inline constexpr std::u16string_view kAes256 = u"AES 256";
inline constexpr std::u16string_view kCertificateErrorCaption = u"Certificate Error";
// The maximum of 10 lives only in these words; this file holds no constant for it, unlike
// kAddLimit.
inline constexpr std::u16string_view kTooManyCertificates =
    u"You may only select a maximum of 10 certificates for encryption.";

// Encryption.
inline constexpr std::u16string_view kExecutableRefused =
    u"Access Utility cannot be encrypted. Please contact your administrator if you have any questions.";
// Three pieces. "space " and "on" join into "space on", so the trailing blank of each piece is
// required.
inline constexpr std::u16string_view kNoSpaceForEncryption =
    u"The size of the file you are trying to encrypt exceeds the size available on the disk. Please free "
    u"some space "
    u"on the disk and try again. Please contact your administrator if you have any questions.";
inline constexpr std::u16string_view kCopyToOptical =
    u"You are attempting to copy/encrypt a file to CD-ROM device. The operation could not be completed.";
inline constexpr std::u16string_view kCopyInOptionsTitle = u"Removable Storage Access Utility - Options";
inline constexpr std::u16string_view kUnderProcess = u"Encryption is Under Process. Please Wait..";
inline constexpr std::u16string_view kThreadCreationFailure = u"Thread Creation Failure";
// Has no placeholder and ends in a blank, so whatever is appended stays apart. The many-file form
// uses "%d" instead.
inline constexpr std::u16string_view kEncryptedOnePrefix = u"Removable Storage Encryption has encrypted ";
// Example: withNumber(kEncryptedMany, 4) gives u"Removable Storage Encryption has encrypted 4
// files. ", trailing blank included.
inline constexpr std::u16string_view kEncryptedMany =
    u"Removable Storage Encryption has encrypted %d files. ";
inline constexpr std::u16string_view kEncryptedNone = u"The file(s) could not be encrypted.";
// %1: the item's name.
inline constexpr std::u16string_view kOverwriteExisting =
    u"Do you want to overwrite the existing file/folder %1?\nWARNING: Existing file/folder data will be "
    u"lost, once "
    u"you select \"Yes\". ";
// No placeholder; shown as it stands.
inline constexpr std::u16string_view kFilesCopied = u"File(s) copied successfully.";
// Ours: a name encrypted or deleted while the file has other names (hard links) that still show it.
inline constexpr std::u16string_view kOtherNamesEncrypted =
    u"The encrypted copy of each file below is on the device, but the file has other names (hard links) "
    u"that still show its unencrypted contents. Encrypt or delete those too, or they stay readable:";
// Ends with a colon; the entries are listed after it.
inline constexpr std::u16string_view kOtherNamesDeleted =
    u"Each file below was removed, but it has other names (hard links) that still show its contents:";
// Starts with a newline and four blanks and ends with ": ", so each use opens an indented line
// with room for a name after it.
inline constexpr std::u16string_view kOtherNamesAt = u"\n    still readable as: ";
// Has the same newline and four-blank indent as kOtherNamesAt, but no name follows it.
inline constexpr std::u16string_view kOtherNamesElsewhere =
    u"\n    still readable under a name outside the folders shown here";
// Ours: a copy onto the drive that would replace, or go into, the drive's own program files.
inline constexpr std::u16string_view kProgramFilesStay =
    u"Removable Storage Access Utility's own files on this device cannot be replaced. Please contact your "
    u"administrator if you have any questions.";
// Ours: a copy-in that did not copy everything.
inline constexpr std::u16string_view kFilesNotCopied = u"These file(s) could not be copied onto the device:\n";
// The copy-in choice (CKVOptions).
inline constexpr std::u16string_view kCopyInQuestion =
    u"The file(s) are being copied to the removable storage device. Do you want to encrypt them?";
// The "&" marks the next letter as the button's keyboard mnemonic in Windows captions and is not
// shown itself.
inline constexpr std::u16string_view kCopyInEncrypt = u"&Encrypt";
inline constexpr std::u16string_view kCopyInDontEncrypt = u"&Don't Encrypt";

// The device default password (CDefaultPassword).
inline constexpr std::u16string_view kDefaultPasswordTitle =
    u"Removable Storage Access Utility Device Default Password Setup";
// The same mnemonic marking as the copy-in buttons, on the letter O.
inline constexpr std::u16string_view kDefaultPasswordOk = u"&OK";
inline constexpr std::u16string_view kDefaultPasswordField = u"Password";
inline constexpr std::u16string_view kDefaultPasswordConfirmField = u"Confirm";
// The message speaks of the password lasting for the session; nothing in this file stores it.
inline constexpr std::u16string_view kDefaultPasswordSet =
    u"Your Device Default Password has been set successfully and will be valid for the duration of this "
    u"application session.";
inline constexpr std::u16string_view kDefaultPasswordNotSet =
    u"You have chosen not to setup your device default password.";
inline constexpr std::u16string_view kDefaultPasswordSuspended =
    u"Your Device Default Password has been suspended. You will be prompted to enter a password to protect "
    u"new "
    u"files or group of files that are saved to the device while the password is suspended. To reinstate "
    u"your "
    u"Device Default Password select File->Reinstate Device Default Password.";

// Opening an encrypted file, and its write-back.
inline constexpr std::u16string_view kSaveAsNotice =
    u"IMPORTANT: Once you have completed your changes to this file, select 'Save As' to save your changes "
    u"back to the device or to the location of your choice. The Save option will not be available.";
// The failure box of a write-back: the word, a blank, the working path in double quotes, a blank, the end.
inline constexpr std::u16string_view kWriteBackFailedWord = u"File";
// Built as the comment above describes. Example: "File", a blank, "\"KVTemp/<guid>/a.txt\"", a
// blank, then this text.
inline constexpr std::u16string_view kWriteBackFailedEnd = u"could not get encrypted successfully.";
// Ours: leaving with saves that are not on the drive, and finding such copies at the next start.
inline constexpr std::u16string_view kWorkingCopiesKept =
    u"Changes saved in these files could not be encrypted back to the device. They are kept, unencrypted, "
    u"in the Access Utility's private working folder:\n\n";
inline constexpr std::u16string_view kWorkingCopiesKeptEnd =
    u"\n\nWhen the Access Utility next starts from the device, it offers to encrypt them back.";
inline constexpr std::u16string_view kLeftoverCopyTitle = u"Unencrypted Working Copy";
// Ends with two newlines, ready for the leftover copy's path. kLeftoverCopyFrom or
// kLeftoverCopyElsewhere then opens the next paragraph with two more.
inline constexpr std::u16string_view kLeftoverCopyFound =
    u"A file opened from the device was left unencrypted in the Access Utility's private working folder "
    u"when the Access Utility last ended. It may hold changes that are not on the device:\n\n";
// Ends with ": " so that the source's name can follow on the same line.
inline constexpr std::u16string_view kLeftoverCopyFrom = u"\n\nOpened from: ";
inline constexpr std::u16string_view kLeftoverCopyElsewhere =
    u"\n\nIt came from another device: start the Access Utility from that device to encrypt it back.";
// These three buttons match the choices open_and_track.h gives takeUpLeftovers: encrypt back,
// discard (wipe), or keep and ask again at the next start.
inline constexpr std::u16string_view kLeftoverEncryptBack = u"&Encrypt Back";
inline constexpr std::u16string_view kLeftoverDiscard = u"&Discard";
inline constexpr std::u16string_view kLeftoverKeep = u"&Keep for Later";

// File operations.
inline constexpr std::u16string_view kMultipleSelection = u"Multiple files selection is not suported";
inline constexpr std::u16string_view kNoCompatibleApplication =
    u"Compatible application to open the selected file is not found. Install the application and try again.";
inline constexpr std::u16string_view kDeleteFromOptical = u"File(s) cannot be deleted from the CD-ROM drive.";
inline constexpr std::u16string_view kDeleteExecutable =
    u"You cannot delete Removable Storage Access Utility. Please contact your administrator if you have any "
    u"questions.";
inline constexpr std::u16string_view kConfirmDeleteCaption = u"Confirm File(s) Deletion";
// %s: the item's name (an encrypted file's without ".xml").
inline constexpr std::u16string_view kConfirmDeleteOne = u"Are you sure you want to delete '%s' ?";
// Filled by withNumber: withNumber(kConfirmDeleteMany, 5) gives u"... delete these 5 items?".
inline constexpr std::u16string_view kConfirmDeleteMany = u"Are you sure you want to delete these %d items?";
// "&Add Files/Folders" (CSelectDialog).
inline constexpr std::u16string_view kAddTitle = u"Add Files and Folders";
inline constexpr std::u16string_view kAddButton = u"&Add";
inline constexpr std::u16string_view kAddNameLabel = u"File/Folder";
// Uses the Windows file dialog filter form: pairs of a label and a pattern, each followed by "|",
// with the list ending in "||".
inline constexpr std::u16string_view kAddFilter = u"All files and folders(*.*)|*.*||";
// A count of items, the only number in this file. kAddTooMany is the text that goes with going
// over it.
inline constexpr std::size_t kAddLimit = 10000;
inline constexpr std::u16string_view kAddTooMany =
    u"Please reduce the number of files, you cannot select so many files using Add Files/Folders menu.";
// The program's own clipboard format.
inline constexpr std::string_view kClipboardFormat = "DedivUvoze_3BCFE9D1_6D61_4cb6_9D0B_3BB3F643CA82";

// Leaving with files copied in plain (CEncryptOnClose).
inline constexpr std::u16string_view kEncryptOnCloseTitle = u"Encrypt On Close";
// The heading of the list of items copied in without encryption; kTypeFile and kTypeFolder are the
// values for its type column.
inline constexpr std::u16string_view kColumnUnencrypted = u"Unencrypted File(s)/Folder(s)";
inline constexpr std::u16string_view kTypeFile = u"File";
inline constexpr std::u16string_view kTypeFolder = u"File Folder";
inline constexpr std::u16string_view kSelectAllFiles = u"Select All Files";
// Success text with no count, unlike kEncryptedMany.
inline constexpr std::u16string_view kEncryptOnCloseDone =
    u"Removable Storage has successfully encrypted the selected files.";
// The text for confirming while no row is checked.
inline constexpr std::u16string_view kNothingSelected =
    u"You have not selected any file(s) to encrypt. Please select file(s) and try again.";

// Progress of long runs.
inline constexpr std::u16string_view kWaitDecrypting = u"Please wait while file(s) are being decrypted";
// Without a trailing blank, unlike kWaitEncrypting.
inline constexpr std::u16string_view kWaitCopying = u"Please wait while file(s) are being copied";

// The list's column headings, left to right.
inline constexpr std::u16string_view kColumnName = u"Name";
// Headings continue left to right after kColumnName; kColumnEncrypted is the rightmost.
inline constexpr std::u16string_view kColumnSize = u"Size";
inline constexpr std::u16string_view kColumnType = u"Type";
inline constexpr std::u16string_view kColumnDate = u"Date Modified";
inline constexpr std::u16string_view kColumnEncrypted = u"Encrypted";
// Two short answer words, declared right after the Encrypted heading.
inline constexpr std::u16string_view kYes = u"Yes";
inline constexpr std::u16string_view kNo = u"No";

// Help and about.
inline constexpr std::string_view kHelpFileName = "Removable_Storage_Access_Utility_Help.html";
// An about-box caption; the help file's name above is narrow because it names a file, not shown
// text.
inline constexpr std::u16string_view kAboutCaption = u"About the Removable Storage Access Utility";

// `text` with its first "%1" replaced by `value`.
inline std::u16string withArgument(std::u16string_view text, std::u16string_view value) {
    // Works on a copy, so the constexpr text it receives is never changed. Example:
    // withArgument(u"file %1 is", u"a.txt") gives u"file a.txt is".
    std::u16string out(text);
    // Only the first "%1" is replaced, and `value` is not searched again, so a "%1" inside it
    // stays literal. A text without "%1" comes back unchanged, and an empty `value` simply removes
    // the placeholder.
    if (const auto at = out.find(u"%1"); at != std::u16string::npos)
        out.replace(at, 2, value);
    return out;
}

// `text` with its first "%s" replaced by `value`.
inline std::u16string withString(std::u16string_view text, std::u16string_view value) {
    // The same steps as withArgument with the marker "%s". A "%1" or "%d" in the text is left
    // alone.
    std::u16string out(text);
    if (const auto at = out.find(u"%s"); at != std::u16string::npos)
        out.replace(at, 2, value);
    return out;
}

// `text` with its first "%d" replaced by the decimal `number`.
inline std::u16string withNumber(std::u16string_view text, long long number) {
    // std::to_string gives plain ASCII digits, with a leading "-" for negative numbers, so copying
    // each char into a char16_t below keeps the text exact.
    const std::string digits = std::to_string(number);
    // Copies the text first, so a text without "%d" comes back unchanged.
    std::u16string out(text);
    // Replaces the two marker characters with as many digits as the number needs. Example: u"%d
    // items" with 12 becomes u"12 items", and with -1 becomes u"-1 items".
    if (const auto at = out.find(u"%d"); at != std::u16string::npos)
        out.replace(at, 2, std::u16string(digits.begin(), digits.end()));
    return out;
}

} // namespace ferry::win::text
