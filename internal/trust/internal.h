// Pieces of the trust module that its tests reach directly.
#pragma once

#include <gnutls/x509.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fsutil/writehooks.h"
#include "trust/trust.h"

namespace vl::trust::detail {

// RFC 5915 ECPrivateKey DER of a P-256 key, always with a 32-byte private key.
Result<std::string> EncodeSEC1(gnutls_x509_privkey_t key);

// RFC 7468 text armour: 64-character base64 lines, every line ended by "\n".
std::string PEMBlock(std::string_view type, std::string_view der);

// Reads a certificate chain and its private key from PEM text: every "CERTIFICATE"
// block joins the chain; the first "... PRIVATE KEY" block must hold the key of the
// first certificate.
Result<Certificate> ParseIdentity(std::string_view pem);

// Lets a test make the store's saves fail where the file system would not.
struct StoreSeams {
  static void SetWriteHooks(Store& s, fsutil::WriteHooks hooks) {
    std::lock_guard lk(s.mu_);
    s.hooks_ = std::make_shared<const fsutil::WriteHooks>(std::move(hooks));
  }
  // The map of a store no other task has seen yet.
  static std::map<std::string, std::string, std::less<>>& entries(Store& s) { return s.m_; }
};

// The entries of a store file's bytes, added to into; ErrBadStoreFile in the cause
// when they are not the file form.
Error decodeStore(const std::string& path, std::string_view data, Store::Map& into);

// A store for path from the bytes of its file, as OpenStore reads them.
Result<std::shared_ptr<Store>> storeFromBytes(const std::string& path, std::string_view data);

// An offered code with white space and hyphens dropped and fullwidth digits made
// ASCII.
std::string asCode(std::string_view offered);

// A six-digit code from 32-bit draws, uniform by rejection.
Result<std::string> codeFromDraws(const std::function<Error(uint32_t&)>& draw);

}  // namespace vl::trust::detail
