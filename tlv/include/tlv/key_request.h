// The two records the programs and the key handlers exchange, built on the tag-length-value codec:
//
//   key request     1000 { 1001 [ 1002 { 1005 [password, ...] },
//                                 1003 { 1006 [ 1100 { 1101 serial, 1102 name, 1103 store, 1104 location },
//                                 ... ] }, 1004 { 1007 [workstation key, ...] } ] }
//   success record  2000 { 2100 key }      (for passwords: the password that opened the file)
//
// This is the one place that knows the tag numbers; everything else builds and reads these records here.
// Every function returns a result code and never lets an exception out; readers never leave their input.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ferry::tlv {

inline constexpr std::int32_t kTagKeyRequest = 1000;
inline constexpr std::int32_t kTagMethodList = 1001;
inline constexpr std::int32_t kTagPasswordEntry = 1002;
inline constexpr std::int32_t kTagCertificateEntry = 1003;
inline constexpr std::int32_t kTagWorkstationEntry = 1004;
inline constexpr std::int32_t kTagPasswordList = 1005;
inline constexpr std::int32_t kTagCertificateList = 1006;
inline constexpr std::int32_t kTagWorkstationList = 1007;
inline constexpr std::int32_t kTagCertificate = 1100;
inline constexpr std::int32_t kTagSerialNumber = 1101;
inline constexpr std::int32_t kTagCertificateName = 1102;
inline constexpr std::int32_t kTagStoreName = 1103;
inline constexpr std::int32_t kTagStoreLocation = 1104;
inline constexpr std::int32_t kTagSuccess = 2000;
inline constexpr std::int32_t kTagSuccessKey = 2100;

// One certificate to wrap for (or that was chosen): found by its serial number text (upper-case
// hexadecimal, least significant byte first) in a named store of the user's or the computer's location.
struct CertificateSelection {
    wstring16 serialNumber;
    wstring16 name; // not used by the handlers; written empty
    wstring16 storeName;
    bool currentUser = true;

    bool operator==(const CertificateSelection&) const = default;
};

// The keys of one request, by method, in request order.
struct KeyRequest {
    std::vector<ferry::SecureWString> passwords;
    std::vector<CertificateSelection> certificates;
    std::vector<ferry::SecureBuffer> workstationKeys;

    bool empty() const { return passwords.empty() && certificates.empty() && workstationKeys.empty(); }
};

// The request's encoding: one entry per method that has items, in the order password, certificate,
// workstation key (a request without any item is a container holding an empty list).
HRESULT encodeKeyRequest(const KeyRequest& request, ferry::SecureBuffer& out);

// Reads every entry of every method. RSKH_NOT_KEY_REQUEST (501) when the bytes are not a key request;
// certificate items that cannot be read are left out.
HRESULT decodeKeyRequest(std::span<const std::uint8_t> bytes, KeyRequest& out);

// ---- As the key handlers read requests ----------------------------------------------------------------

// The encodings of the method entries carrying `entryTag`, in request order. 501 when the bytes are not a
// key request (root tag not 1000, or no list 1001).
HRESULT requestEntries(std::span<const std::uint8_t> request, std::int32_t entryTag,
                       std::vector<ferry::SecureBuffer>& entries);

// The elements of list `listTag` of every entry `entryTag`, in request order. 501 as above, RSKH_NO_KEY
// (502) when there is none.
HRESULT requestListItems(std::span<const std::uint8_t> request, std::int32_t entryTag, std::int32_t listTag,
                         std::vector<ferry::SecureBuffer>& items);

// The passwords (entries 1002, lists 1005) and the workstation keys (1004, 1007), in order. 501 / 502.
HRESULT requestPasswords(std::span<const std::uint8_t> request, std::vector<ferry::SecureWString>& passwords);
HRESULT requestWorkstationKeys(std::span<const std::uint8_t> request, std::vector<ferry::SecureBuffer>& keys);

// One certificate item (1100). Reading needs the serial number and the store name; a missing location
// means the current user.
HRESULT encodeCertificateSelection(const CertificateSelection& selection, ferry::SecureBuffer& out);
HRESULT readCertificateSelection(std::span<const std::uint8_t> item, CertificateSelection& out);

// A method entry whose list holds `count` empty elements (strings for passwords, byte elements else): the
// request a handler builds from the elements it finds in a header.
HRESULT encodeEmptyEntry(std::int32_t entryTag, std::int32_t listTag, std::size_t count, bool strings,
                         ferry::SecureBuffer& out);

// ---- Success record ----------------------------------------------------------------------------------

HRESULT encodeSuccessRecord(std::u16string_view key, ferry::SecureBuffer& out);
// The key a success record names. E_FAIL when the bytes are not a success record or name no key.
HRESULT readSuccessRecord(std::span<const std::uint8_t> record, ferry::SecureWString& key);

} // namespace ferry::tlv
