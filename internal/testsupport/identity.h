// Throwaway TLS identities for tests and benchmarks that need a QUIC endpoint but
// not the programs' own identity files.
#pragma once

#include <string>

namespace vl::testsupport {

// A fresh self-signed ECDSA P-256 certificate and its key as PEM, the certificate
// block first (the form of the identity file). Made as the programs make theirs;
// a failure stops the process, since no test can go on without one.
std::string IdentityPEM();

}  // namespace vl::testsupport
