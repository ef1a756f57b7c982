#include "open_files.h"

#include <algorithm>

#include "os/console_io.h"

namespace {

// At the busiest point of a check: its TLS connection, an OCSP or caIssuers
// connection, the name lookup for it (hosts file, resolver socket, netlink),
// and one more for a lookup left behind by a check that gave up.
constexpr long long kFilesPerJob = 6;
// Standard input, output and error, target lists, the trust store's files.
constexpr long long kFilesForTheProcess = 20;

}  // namespace

JobsAllowed jobsWithinOpenFileLimit(int jobs) {
    JobsAllowed allowed;
    allowed.jobs = std::max(1, jobs);
    const long long wanted = kFilesForTheProcess + kFilesPerJob * allowed.jobs;
    allowed.limit = os::raiseOpenFileLimit(wanted);
    if (allowed.limit >= 0 && allowed.limit < wanted) {
        const long long room = std::max(0LL, allowed.limit - kFilesForTheProcess);
        allowed.jobs = static_cast<int>(std::max(1LL, room / kFilesPerJob));
    }
    return allowed;
}
