// Throwaway TLS identities for tests and benchmarks that need a QUIC endpoint but
// not the product's own identity files.
#pragma once

#include <string>

#include "base/error.h"

namespace vl::quic {

// A fresh self-signed ECDSA P-256 certificate and its key, as PEM: the certificate
// block, then the key block (the shape the identity file has).
Result<std::string> ThrowawayIdentityPEM();

}  // namespace vl::quic
