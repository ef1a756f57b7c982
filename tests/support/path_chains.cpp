/*
 * Builds the certificate sets for the trust path cases. pathCa and pathLeaf fill a CertProfile and
 * pass it to issue. The chain builders append to PathChain::made and take pointers into that
 * vector for issuers, the sent list, the anchors and the leaf. Each vector is reserved to its
 * final size first, so no later push_back moves the certificates those pointers address.
 */
#include "path_chains.h"

namespace testpki {

Issued pathCa(const std::string& name, int keySlot, const Issued* issuer, std::time_t notBefore,
              std::time_t notAfter, const std::vector<std::string>& excludedDns, KeyType keyType) {
    // Zero means "not given". Both defaults are computed from kPathsNow, not from the `now` a
    // caller may have used to compute other times.
    if (notBefore == 0) notBefore = kPathsNow - 400 * kPathsDay;
    if (notAfter == 0) notAfter = kPathsNow + 3000 * kPathsDay;
    CertProfile p;
    p.subject = dn({{"O", "Velkor Paths"}, {"CN", name}});
    p.isCa = true;
    p.notBefore = CertTime::at(notBefore);
    p.notAfter = CertTime::at(notAfter);
    p.excludedDnsSubtrees = excludedDns;
    // Distinct serials for the certificates of one issuer.
    p.serial = Serial::of(static_cast<std::uint64_t>(keySlot) * 1000 + (issuer ? 7 : 1) +
                          static_cast<std::uint64_t>(notBefore % 997));
    // The serial set above, traced with default times: notBefore % 997 is 159. Root A gets
    // 1*1000+1+159 = 1160, and Paths Cross under root A gets 3*1000+7+159 = 3166. Its twin under
    // root B starts 300 days before kPathsNow, which gives 157 and so 3164.
    return issue(p, keyType, issuer, keySlot);
}

Issued pathLeaf(const Issued& issuer, std::time_t notAfter) {
    if (notAfter == 0) notAfter = kPathsNow + 90 * kPathsDay;
    CertProfile p;
    p.subject = dn({{"CN", "leaf.test"}});
    p.sans = {San::dns("leaf.test"), San::ip("127.0.0.1")};
    p.notBefore = CertTime::at(kPathsNow - 10 * kPathsDay);
    p.notAfter = CertTime::at(notAfter);
    // Every leaf gets this serial and key slot 900, whatever its issuer.
    p.serial = Serial::of(0x1000);
    return issue(p, KeyType::EcP256, &issuer, 900);
}

PathChain crossSignedChain(FirstRootFault fault, std::time_t now) {
    PathChain c;
    // Exactly five certificates are pushed. Without this reserve, a reallocation would leave
    // &c.made[0] and &c.made[1], passed as issuers below, pointing at freed memory.
    c.made.reserve(5);
    if (fault == FirstRootFault::Expired)  // as the cross-signing root that expired in 2021
        c.made.push_back(pathCa("Paths Root A", 1, nullptr, now - 4000 * kPathsDay, now - kPathsDay));
    else if (fault == FirstRootFault::ExcludesTheName)
        c.made.push_back(pathCa("Paths Root A", 1, nullptr, 0, 0, {"leaf.test"}));
    else
        c.made.push_back(pathCa("Paths Root A", 1, nullptr, 0, 0, {}, KeyType::Rsa1024));
    c.made.push_back(pathCa("Paths Root B", 2, nullptr));
    // Both intermediates share name and key slot 3, so the leaf verifies under either one. Only
    // their issuers and start times differ.
    c.made.push_back(pathCa("Paths Cross", 3, &c.made[0]));
    c.made.push_back(pathCa("Paths Cross", 3, &c.made[1], kPathsNow - 300 * kPathsDay));
    c.made.push_back(pathLeaf(c.made[2]));
    c.leaf = &c.made[4];
    // Leaf first, then the intermediate under root A (the faulty one), then the one under root B.
    c.sent = {c.made[4].cert.get(), c.made[2].cert.get(), c.made[3].cert.get()};
    c.anchors = {c.made[0].cert.get(), c.made[1].cert.get()};
    return c;
}

PathChain straightChain(int intermediates, std::time_t leafNotAfter) {
    PathChain c;
    // A root plus the leaf plus the intermediates. Each pathCa below takes &c.made.back() as its
    // issuer, which stays valid only because no push_back reallocates.
    c.made.reserve(static_cast<std::size_t>(intermediates) + 2);
    c.made.push_back(pathCa("Paths Root", 1, nullptr));
    for (int i = 0; i < intermediates; ++i)
        c.made.push_back(pathCa("Paths Level " + std::to_string(i + 1), 2 + i, &c.made.back()));
    c.made.push_back(pathLeaf(c.made.back(), leafNotAfter));
    c.leaf = &c.made.back();
    // Walks from the last index down to 1, skipping the root. With 2 intermediates, made is root,
    // L1, L2, leaf, and sent becomes leaf, L2, L1.
    for (std::size_t i = c.made.size(); i-- > 1;) c.sent.push_back(c.made[i].cert.get());
    c.anchors = {c.made[0].cert.get()};
    return c;
}

std::string pemOf(const std::vector<const X509*>& certs) {
    std::string pem;
    for (const X509* cert : certs) pem += toPem(cert);
    return pem;
}

}  // namespace testpki
