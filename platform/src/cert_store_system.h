// What the certificate stores take from the system they run on.
#pragma once

#include "platform/cert_store.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace ferry::platform::detail {

// Points OpenSSL at the providers carried beside its library, when the programs carry their own.
void useProvidersBesideLibrary();

// The folder that holds the PEM stores of one location (FERRY_CERTSTORE_DIR moves both); empty when it
// cannot be told.
std::filesystem::path certStoresRoot(CertStoreLocation location);

// Adds the certificates the system itself keeps in the named store (Windows: the system certificate
// stores, with the private keys that can be used here); nothing where the system keeps none.
void readSystemStore(std::u16string_view storeName, CertStoreLocation location, std::vector<Certificate>& out);

} // namespace ferry::platform::detail
