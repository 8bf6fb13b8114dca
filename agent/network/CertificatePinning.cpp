#include "agent/network/CertificatePinning.h"

#include "agent/network/CertificateStore.h"
#include "agent/network/OpenSslGlue.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/registry/Registry.h"

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace Network {

std::string certificateStoreRoot(std::string* refusal) {
  // The machine's, not the registry store's: a user who keeps a machine
  // hive of their own still has root's Disallowed list applied.
  const char* dir = std::getenv("VSO_CERTIFICATE_DIR");
  const std::string root = dir != nullptr && *dir != '\0' ? dir : "/etc/vessora/certificates";
  if (refusal != nullptr)
    *refusal = root[0] == '/' ? std::string() : "VSO_CERTIFICATE_DIR is not an absolute path: " + root;
  return root;
}

namespace {
// Why the pin of a server could not be read or stored, for the handshake's
// failure text: the hive file and the store's answer.
std::string pinFailure(const char* what, uint32_t rc) {
  std::string text = std::string("its pin cannot be ") + what + " in the registry hive " +
                     platform::RegistryStore().HivePath(platform::RegistryRoot::CurrentUser) + ": error " +
                     std::to_string(rc);
  std::string words;
  if (platform::SystemMessageText(rc, &words)) text += ", " + words;
  return text;
}
} // namespace

std::string sha256Fingerprint(const CertificateObject& certificate) {
  const ByteVector der = certificate.getEncoded();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (der.empty() || EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  std::string text;
  for (const char c : toHex(ByteVector(digest, digest + length))) {
    if (text.size() % 3 == 2) text += ':';
    text += c;
  }
  return text;
}

bool isCertificateDisallowed(const CertificateObject& certificate, std::string* why) {
  return isAnyCertificateDisallowed({&certificate}, why);
}

bool isAnyCertificateDisallowed(const std::vector<const CertificateObject*>& certificates, std::string* why) {
  try {
    std::unique_ptr<Uri> uri(createUri(u"store:///LM?Disallowed"));
    std::vector<ByteVector> listed;
    std::unique_ptr<CertIterator<CertificateObject>> store(openCertificates(*uri));
    for (; store->isValid(); store->next()) listed.push_back(store->current()->getHash());
    for (size_t i = 0; i < certificates.size(); ++i) {
      if (std::find(listed.begin(), listed.end(), certificates[i]->getHash()) == listed.end()) continue;
      if (why != nullptr)
        *why = (i == 0 ? std::string("it is") : "the certificate " + narrow(certificates[i]->getSubject()) +
                                                   " of its chain is") +
               " listed as disallowed in store:///LM?Disallowed, the local machine's Disallowed store (" +
               certificateStoreRoot() + "/LM/Disallowed)";
      return true;
    }
    return false;
  } catch (const Common::Error& e) {
    // A revocation list that cannot be read fails closed.
    if (why != nullptr) *why = "the local machine's Disallowed store cannot be checked: " + e.textUtf8();
    return true;
  }
}

CheckCertificateByKnownHash::CheckCertificateByKnownHash(std::string settingsKey)
    : settingsKey_(std::move(settingsKey)) {}

bool CheckCertificateByKnownHash::check(const CertificateObject& certificate, CheckCertificateInfo& info) {
  if (info.depth > 0) return info.error == 0;
  info.outcome = 2;
  // Only an issuer that nobody here vouches for may be stood in for by a
  // remembered hash; a name mismatch is another server's certificate, and
  // an expired or badly signed one is no better for being remembered.
  switch (info.error) {
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: break;
  default: return false;
  }
  // Without a server name every server would share one remembered hash.
  if (info.peerName.empty()) return false;
  if (isCertificateDisallowed(certificate, &info.failure)) {
    info.outcome = 3;
    return false;
  }
  const std::vector<uint8_t> hash = certificate.getHash();
  if (hash.empty()) return false;

  const std::string peer = narrow(info.peerName);
  if (peer.find('\\') != std::string::npos) return false;
  const std::string path = settingsKey_ + "\\RecentConnections\\" + peer;
  platform::HKEY key = nullptr;
  uint32_t rc = platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                         platform::KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != platform::ERROR_SUCCESS) {
    // A key that is not there could not be made: the pin cannot be stored.
    platform::HKEY probe = nullptr;
    const uint32_t opened =
        platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, path.c_str(), 0, platform::KEY_READ, &probe);
    if (opened == platform::ERROR_SUCCESS) platform::RegCloseKey(probe);
    const bool missing = opened == platform::ERROR_FILE_NOT_FOUND || opened == platform::ERROR_PATH_NOT_FOUND;
    info.failure = pinFailure(missing ? "stored" : "read", rc);
    return false;
  }
  uint32_t type = 0;
  uint32_t size = 0;
  rc = platform::RegQueryValueEx(key, "CertHash", nullptr, &type, nullptr, &size);
  if ((rc != platform::ERROR_SUCCESS && rc != platform::ERROR_MORE_DATA) || type != platform::REG_BINARY) {
    rc = platform::RegSetValueEx(key, "CertHash", 0, platform::REG_BINARY, hash.data(), uint32_t(hash.size()));
    platform::RegCloseKey(key);
    if (rc != platform::ERROR_SUCCESS) {
      info.failure = pinFailure("stored", rc);
      return false;
    }
    info.outcome = 1;
    firstUse_.server = peer;
    firstUse_.reason = X509_verify_cert_error_string(info.error);
    firstUse_.fingerprint = sha256Fingerprint(certificate);
    return true;
  }
  std::vector<uint8_t> stored(size, 0);
  rc = platform::RegQueryValueEx(key, "CertHash", nullptr, &type, stored.data(), &size);
  platform::RegCloseKey(key);
  if (rc != platform::ERROR_SUCCESS) {
    info.failure = pinFailure("read", rc);
    return false;
  }
  stored.resize(size);
  if (stored == hash) {
    info.outcome = 1;
    return true;
  }
  info.outcome = 5;
  // A replaced certificate is to be trusted only by one who knows it was
  // replaced: the line says where the old one is remembered.
  info.failure = "it differs from the certificate remembered for " + peer + "; to trust the new one, clear the value "
                 "CertHash of HKEY_CURRENT_USER\\" + path + " (vso_reg delete 'HKCU\\" + path + "' CertHash)";
  return false;
}

} // namespace Network
