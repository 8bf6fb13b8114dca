#pragma once
// The certificate stores of the machine: "store:///LM?Disallowed" names the
// store Disallowed of the local machine, a folder of certificate files (PEM,
// DER, PKCS#7) under certificateStoreRoot(). The trusted roots ("Root") are
// the system's (OpenSSL's default certificate folder, /etc/ssl/certs on
// Debian) together with the store's own folder. Every store the program
// opens is read-only.
#include "agent/network/Certificate.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Network {

// Location values by name ("CU", "LM", ...); throws 0x30002 for any other name.
uint32_t storeLocationFromName(const std::u16string& name);
// A Windows file time (100 ns since 1601) as milliseconds since 1970; 0 stays 0.
TimeValue fileTimeToMilliseconds(uint64_t fileTime);

// The certificates a "store" or "file" URI names (file: PEM, then PKCS#12
// with an empty password).
CertIterator<CertificateObject>* openCertificates(const Uri& uri);
// The one certificate a URI names: with a fragment, the one whose getUri is
// the URI's whole text; else the first. Throws when there is none.
CertificateObject* findCertificate(const Uri& uri);
// A store as a folder; `readOnly` false allows adding and removing.
CertificateFolder* openCertificateStore(const Uri& uri, bool readOnly);

// Tests: called in a walk of a store's folder between its listing and the
// reading of each listed name (the folder's path, the name), so that a test
// can change the folder at that very moment. Set it before any walk runs.
using StoreWalkHook = std::function<void(const std::string& folder, const std::string& name)>;
void setStoreWalkHook(StoreWalkHook hook);

} // namespace Network
