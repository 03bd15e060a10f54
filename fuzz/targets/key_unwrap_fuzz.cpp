// Unwrapping a file key from a WrappedKeys element with every method. The first byte picks the way in:
//   0  the key handler with the known passwords
//   1  the key handler with the known workstation key
//   2  the certificate handler with the test identity in the personal store
//   3  the key handler's default keys (passwords, then the personal stores)
// the rest is the element's UTF-16LE text. Each method's element queries run on it too. A key that comes
// out must have an AES length, and a password's success record must name a known password.
#include "fuzz_support.h"

#include "keywrap/certificate_handler.h"
#include "keywrap/password_handler.h"
#include "keywrap/rs_key_handler.h"
#include "keywrap/workstation_handler.h"
#include "tlv/key_request.h"

#include <algorithm>

using ferry::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const ferry::SecureBuffer passwords = ferry::fuzz::passwordRequest();
    static const ferry::SecureBuffer workstation = ferry::fuzz::workstationRequest();
    static const std::vector<ferry::SecureWString> known = ferry::fuzz::knownPasswords();

    const ByteBuffer xml(data + 1, data + size);
    const unsigned way = data[0] % 4;
    ByteBuffer iv;
    ferry::SecureBuffer fek;
    ferry::SecureBuffer success;
    HRESULT hr = E_FAIL;
    switch (way) {
    case 0:
        hr = CRSKeyHandler().decryptKeyFromXML(xml, passwords, iv, fek, success);
        break;
    case 1:
        hr = CRSKeyHandler().decryptKeyFromXML(xml, workstation, iv, fek, success);
        break;
    case 2:
        hr = CRSKHCertificateHandler().decryptKeyFromXML(xml, {}, iv, fek, success);
        break;
    default:
        hr = CRSKeyHandler().attemptDefaultKeys(xml, passwords, iv, fek, success);
        break;
    }
    if (hr == S_OK) {
        check(fek.size() == 16 || fek.size() == 24 || fek.size() == 32,
              "an unwrapped key of an impossible length");
        if (!success.empty()) {
            ferry::SecureWString opened;
            check(ferry::tlv::readSuccessRecord(success, opened) == S_OK, "a success record that is not one");
            check(std::find(known.begin(), known.end(), opened) != known.end(),
                  "the success record names a password that was not given");
        }
    }

    CRSKHPasswordHandler passwordHandler;
    CRSKHCertificateHandler certificateHandler;
    CRSKHWorkstationHandler workstationHandler;
    for (CRSKeyHandlerBase* handler : {static_cast<CRSKeyHandlerBase*>(&passwordHandler),
                                       static_cast<CRSKeyHandlerBase*>(&certificateHandler),
                                       static_cast<CRSKeyHandlerBase*>(&workstationHandler)}) {
        const HRESULT has = handler->containsKeyTypeXML(xml);
        ferry::SecureBuffer request;
        const HRESULT made = handler->createKeyRequestTLV(xml, request);
        check((has == S_OK) == (made == S_OK), "containsKeyTypeXML and createKeyRequestTLV disagree");
    }
    return 0;
}
