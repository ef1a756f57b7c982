#include "cli_sites.h"

#include <sys/stat.h>

namespace clitest {

Site::Site(const SiteOptions& options) {
    testpki::PkiProfile profile;
    profile.rootKey = options.rootKey;
    profile.leafSans = options.sans;
    // Half a day over whole days: the days left stay the same however long a test takes.
    profile.leafNotAfter = testpki::CertTime::fromNowDays(options.leafDays, 43200);
    if (options.ocsp == SiteOptions::Ocsp::Url) profile.leafOcspUrls = {options.ocspUrl};
    m_pki = testpki::makeTestPki(profile);
    mkdir(emptyDirectory().c_str(), 0700);

    if (options.ocsp == SiteOptions::Ocsp::Good || options.ocsp == SiteOptions::Ocsp::Revoked) {
        // The responder's port is known once it runs: the leaf that names it is issued after.
        const testpki::PkiFiles files = m_pki.writeFiles(m_dir.path());
        testpeers::OcspIndexEntry entry{"1000", options.ocsp == SiteOptions::Ocsp::Revoked};
        m_responder = std::make_unique<testpeers::OcspResponder>(testpeers::OcspResponderOptions{
            files.leafIssuerCert, files.leafIssuerCert, files.leafIssuerKey, {entry}, m_dir.path()});
        testpki::CertProfile leaf;
        leaf.subject = testpki::dn({{"C", "US"}, {"O", "Velkor Test"}, {"CN", profile.leafCommonName}});
        leaf.serial = testpki::Serial::of(0x1000);
        leaf.sans = profile.leafSans;
        leaf.notAfter = profile.leafNotAfter;
        leaf.ocspUrls = {m_responder->url()};
        m_pki.leaf = testpki::issue(leaf, profile.leafKey, &m_pki.intermediates.front(), 100);
    }
    const testpki::PkiFiles files = m_pki.writeFiles(m_dir.path());
    m_server = std::make_unique<testpeers::TlsServer>(
        testpeers::TlsServerOptions{testpeers::TlsStack::OpenSsl, files.chain, files.leafKey});
}

}  // namespace clitest
