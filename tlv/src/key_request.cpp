/*
 * Builds and reads the key-request and success records on top of CTagLengthValue, with each public
 * function run under guarded so that an exception comes back as E_FAIL. Encoding nests containers:
 * each method's items go into one list inside an entry container (encodeEntry, then finish). The
 * entries' complete encodings then become the elements of list 1001 inside the root container
 * 1000. Reading goes the other way: requestEntries checks the root and keeps the list elements
 * whose own tag matches. requestList then opens each kept entry as its own CTagLengthValue to
 * collect the elements of its inner list.
 */
#include "tlv/key_request.h"

#include "tlv/tag_length_value.h"

#include <iterator>

namespace ferry::tlv {

namespace {

// Runs body, turning any exception (an allocation failure) into E_FAIL.
template <class Body> HRESULT guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return E_FAIL;
    }
}

// Closes a record built child by child: its tag, its length, and its bytes.
HRESULT finish(CTagLengthValue& record, std::int32_t tag, ferry::SecureBuffer& out) {
    // The tag and the length go in only after every child was appended, because addLength measures
    // the buffer as it stands. A child added after this call would not be counted in the length
    // field.
    if (record.addTag(tag) != S_OK || record.addLength() != S_OK)
        return E_FAIL;
    return record.getBuffer(out);
}

// An entry holding one list of the given items.
template <class List>
HRESULT encodeEntry(std::int32_t entryTag, std::int32_t listTag, const List& items,
                    ferry::SecureBuffer& out) {
    CTagLengthValue entry;
    // The element kind follows the overload that List selects: strings are written as UTF-16LE
    // code units and buffers as raw bytes, each behind its own 4-byte big-endian length.
    if (entry.add(listTag, items) != S_OK)
        return E_FAIL;
    return finish(entry, entryTag, out);
}

// The elements of list `listTag` of every entry `entryTag`, read as Item (bytes or text).
template <class Item>
HRESULT requestList(std::span<const std::uint8_t> request, std::int32_t entryTag, std::int32_t listTag,
                    std::vector<Item>& items) {
    items.clear();
    std::vector<ferry::SecureBuffer> entries;
    // A 501 from the root check passes straight through. A valid request with no matching entries
    // goes on and ends as 502 below.
    if (const HRESULT hr = requestEntries(request, entryTag, entries); hr != S_OK)
        return hr;
    for (const ferry::SecureBuffer& bytes : entries) {
        CTagLengthValue entry(bytes);
        std::vector<Item> list;
        // A missing or unreadable list is skipped whole, even when some of its elements were read
        // before the failure, and the other entries still count.
        if (entry.getValue(listTag, list) == S_OK)
            std::move(list.begin(), list.end(), std::back_inserter(items));
    }
    // The test is on the collected items, so entries that exist but hold only empty lists also
    // give 502.
    return items.empty() ? RSKH_NO_KEY : S_OK;
}

} // namespace

HRESULT encodeKeyRequest(const KeyRequest& request, ferry::SecureBuffer& out) {
    return guarded([&] {
        std::vector<ferry::SecureBuffer> entries;
        // One buffer is reused for each entry; finish fills it through getBuffer's assign, which
        // replaces whatever it held.
        ferry::SecureBuffer entry;
        if (!request.passwords.empty()) {
            if (encodeEntry(kTagPasswordEntry, kTagPasswordList, request.passwords, entry) != S_OK)
                return E_FAIL;
            entries.push_back(std::move(entry));
        }
        if (!request.certificates.empty()) {
            // Each selection becomes a complete 1100 record, and these records are the byte
            // elements of list 1006.
            std::vector<ferry::SecureBuffer> items;
            for (const CertificateSelection& selection : request.certificates) {
                ferry::SecureBuffer item;
                if (encodeCertificateSelection(selection, item) != S_OK)
                    return E_FAIL;
                items.push_back(std::move(item));
            }
            if (encodeEntry(kTagCertificateEntry, kTagCertificateList, items, entry) != S_OK)
                return E_FAIL;
            entries.push_back(std::move(entry));
        }
        if (!request.workstationKeys.empty()) {
            if (encodeEntry(kTagWorkstationEntry, kTagWorkstationList, request.workstationKeys, entry) !=
                S_OK)
                return E_FAIL;
            entries.push_back(std::move(entry));
        }
        // The entry encodings become the byte elements of list 1001 in root 1000. With no items at
        // all, the root holds only an empty list header: 8 bytes of root header plus 8 of list
        // header, 16 bytes in all.
        return encodeEntry(kTagKeyRequest, kTagMethodList, entries, out);
    });
}

HRESULT decodeKeyRequest(std::span<const std::uint8_t> bytes, KeyRequest& out) {
    return guarded([&] {
        out = KeyRequest{};
        std::vector<ferry::SecureBuffer> entries;
        // This read only separates a non-request (501) from a request; the entries it returns are
        // dropped.
        if (const HRESULT hr = requestEntries(bytes, kTagPasswordEntry, entries); hr != S_OK)
            return hr;
        // These return codes are ignored because 502 only means the method has no items, which
        // leaves its vector empty as reset above.
        requestPasswords(bytes, out.passwords);
        requestWorkstationKeys(bytes, out.workstationKeys);
        std::vector<ferry::SecureBuffer> items;
        requestListItems(bytes, kTagCertificateEntry, kTagCertificateList, items);
        for (const ferry::SecureBuffer& item : items) {
            CertificateSelection selection;
            // An item without a serial number or store name is left out rather than failing the
            // whole request.
            if (readCertificateSelection(item, selection) == S_OK)
                out.certificates.push_back(std::move(selection));
        }
        return S_OK;
    });
}

HRESULT requestEntries(std::span<const std::uint8_t> request, std::int32_t entryTag,
                       std::vector<ferry::SecureBuffer>& entries) {
    return guarded([&] {
        entries.clear();
        CTagLengthValue tlv(request);
        std::int32_t tag = 0;
        std::vector<ferry::SecureBuffer> list;
        // The root tag comes from bytes 0-3. A buffer shorter than 4 bytes, another root tag, or
        // no readable list 1001 all count as not a key request.
        if (tlv.getTagID(tag) != S_OK || tag != kTagKeyRequest || tlv.getValue(kTagMethodList, list) != S_OK)
            return RSKH_NOT_KEY_REQUEST;
        for (ferry::SecureBuffer& element : list) {
            CTagLengthValue entry(element);
            std::int32_t entryTagRead = 0;
            // Elements shorter than four bytes have no tag and are skipped like entries of other
            // methods. Matching elements are moved out of the local list.
            if (entry.getTagID(entryTagRead) == S_OK && entryTagRead == entryTag)
                entries.push_back(std::move(element));
        }
        return S_OK;
    });
}

HRESULT requestListItems(std::span<const std::uint8_t> request, std::int32_t entryTag, std::int32_t listTag,
                         std::vector<ferry::SecureBuffer>& items) {
    return guarded([&] { return requestList(request, entryTag, listTag, items); });
}

HRESULT requestPasswords(std::span<const std::uint8_t> request,
                         std::vector<ferry::SecureWString>& passwords) {
    return guarded([&] { return requestList(request, kTagPasswordEntry, kTagPasswordList, passwords); });
}

HRESULT requestWorkstationKeys(std::span<const std::uint8_t> request,
                               std::vector<ferry::SecureBuffer>& keys) {
    return guarded([&] { return requestList(request, kTagWorkstationEntry, kTagWorkstationList, keys); });
}

HRESULT encodeCertificateSelection(const CertificateSelection& selection, ferry::SecureBuffer& out) {
    return guarded([&] {
        CTagLengthValue item;
        // Every field is written, the unused name included. For serial "0A", an empty name and
        // store "AB", the children are 12, 8, 12 and 12 bytes, giving a 52-byte record with 44 in
        // its length field.
        if (item.add(kTagSerialNumber, std::u16string_view(selection.serialNumber)) != S_OK ||
            item.add(kTagCertificateName, std::u16string_view(selection.name)) != S_OK ||
            item.add(kTagStoreName, std::u16string_view(selection.storeName)) != S_OK ||
            item.add(kTagStoreLocation, std::int32_t{selection.currentUser ? 1 : 0}) != S_OK)
            return E_FAIL;
        return finish(item, kTagCertificate, out);
    });
}

HRESULT readCertificateSelection(std::span<const std::uint8_t> item, CertificateSelection& out) {
    return guarded([&] {
        CTagLengthValue tlv(item);
        CertificateSelection selection;
        // Both of these fields are required. The name is read afterward as optional and stays
        // empty when absent.
        if (tlv.getValue(kTagSerialNumber, selection.serialNumber) != S_OK ||
            tlv.getValue(kTagStoreName, selection.storeName) != S_OK)
            return E_FAIL;
        tlv.getValue(kTagCertificateName, selection.name);
        // With no 1104 child the default 1 keeps the current user. When the child is present, any
        // nonzero value means the current user and zero means the computer.
        std::int32_t location = 1;
        if (tlv.getValue(kTagStoreLocation, location) == S_OK)
            selection.currentUser = location != 0;
        // out is assigned only here, so a failed read leaves the caller's selection as it was.
        out = std::move(selection);
        return S_OK;
    });
}

HRESULT encodeEmptyEntry(std::int32_t entryTag, std::int32_t listTag, std::size_t count, bool strings,
                         ferry::SecureBuffer& out) {
    return guarded([&] {
        // These are count default-constructed elements, each written as a zero length prefix only.
        // For count 2 that is an 8-byte list value, and a 24-byte entry in all.
        return strings ? encodeEntry(entryTag, listTag, std::vector<ferry::SecureWString>(count), out)
                       : encodeEntry(entryTag, listTag, std::vector<ferry::SecureBuffer>(count), out);
    });
}

HRESULT encodeSuccessRecord(std::u16string_view key, ferry::SecureBuffer& out) {
    return guarded([&] {
        CTagLengthValue record;
        if (record.add(kTagSuccessKey, key) != S_OK)
            return E_FAIL;
        return finish(record, kTagSuccess, out);
    });
}

HRESULT readSuccessRecord(std::span<const std::uint8_t> record, ferry::SecureWString& key) {
    return guarded([&] {
        CTagLengthValue tlv(record);
        std::int32_t tag = 0;
        // Only the root tag is checked. The key comes from the first 2100 child; a record without
        // one gives E_FAIL, and the key is cleared by the read.
        if (tlv.getTagID(tag) != S_OK || tag != kTagSuccess)
            return E_FAIL;
        return tlv.getValue(kTagSuccessKey, key);
    });
}

} // namespace ferry::tlv
