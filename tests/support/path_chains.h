#pragma once

// Chains for the trust path cases, shared by the tests, the fuzz seeds and
// the benchmark: certificate authorities of one test organisation, a leaf
// for "leaf.test" (and 127.0.0.1), and two roots that sign one intermediate.

#include <ctime>
#include <string>
#include <vector>

#include "cert_factory.h"

namespace testpki {

/// A fixed moment (2030-03-17) inside every validity period below unless a
/// case says otherwise: cases judged "as of" it do not depend on the clock.
constexpr std::time_t kPathsNow = 1900000000;
constexpr long kPathsDay = 86400;

/// A CA "CN=<name>,O=Velkor Paths" with the shared EC key of `keySlot`,
/// signed by `issuer` (null: self-signed); valid from 400 days before
/// `now` for 3000 days after, unless given. Optional excluded DNS subtree.
Issued pathCa(const std::string& name, int keySlot, const Issued* issuer, std::time_t notBefore = 0,
              std::time_t notAfter = 0, const std::vector<std::string>& excludedDns = {},
              KeyType keyType = KeyType::EcP256);
/// "CN=leaf.test" (SANs leaf.test and 127.0.0.1) signed by `issuer`, valid
/// from 10 days before kPathsNow until `notAfter` (90 days after by default).
Issued pathLeaf(const Issued& issuer, std::time_t notAfter = 0);

struct PathChain {
    std::vector<Issued> made;  // keeps the certificates alive
    std::vector<const X509*> sent;     // what the server sends, leaf first
    std::vector<const X509*> anchors;  // what is trusted
    const Issued* leaf = nullptr;
};

/// How the first root of a cross-signed chain refuses its path: expired or
/// excluding the leaf's name (the library refuses), or an RSA key of 1024
/// bits (the library accepts it, browsers do not).
enum class FirstRootFault { Expired, ExcludesTheName, WeakKey };

/// Two roots sign one intermediate (one subject, one key); the server sends
/// the one under the faulty root first, then the other. Both roots are
/// trusted. Times are around `now`.
PathChain crossSignedChain(FirstRootFault fault, std::time_t now = kPathsNow);

/// Root, `intermediates` intermediates, leaf; sent leaf first without the root.
PathChain straightChain(int intermediates, std::time_t leafNotAfter = 0);

/// Concatenated PEM.
std::string pemOf(const std::vector<const X509*>& certs);

}  // namespace testpki
