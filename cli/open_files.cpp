#include "open_files.h"

#include <algorithm>

namespace {

// At the busiest point of a check: its TLS connection, an OCSP or caIssuers
// connection, the name lookup for it (hosts file, resolver socket, netlink),
// and one more for a lookup left behind by a check that gave up.
constexpr rlim_t kFilesPerJob = 6;
// Standard input, output and error, target lists, the trust store's files.
constexpr rlim_t kFilesForTheProcess = 20;

}  // namespace

JobsAllowed jobsWithinOpenFileLimit(int jobs) {
    JobsAllowed allowed;
    allowed.jobs = std::max(1, jobs);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return allowed;
    const rlim_t wanted = kFilesForTheProcess + kFilesPerJob * static_cast<rlim_t>(allowed.jobs);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    allowed.limit = limit.rlim_cur;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const rlim_t room = limit.rlim_cur > kFilesForTheProcess ? limit.rlim_cur - kFilesForTheProcess : 0;
        allowed.jobs = static_cast<int>(std::max<rlim_t>(1, room / kFilesPerJob));
    }
    return allowed;
}
