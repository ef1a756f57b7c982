#pragma once

// Each running check holds a few open files (its connection, the OCSP or
// caIssuers connection, name lookups, a trust anchor being read). Checks
// beyond what the process may open fail with "Too many open files" or, worse,
// judge a chain without its anchors: run only as many as fit.

#include <sys/resource.h>

struct JobsAllowed {
    int jobs = 1;        // what may run at once
    rlim_t limit = 0;    // the process's limit of open files (soft, after raising)
};

/// `jobs`, or fewer when the limit of open files holds no more. Raises the
/// soft limit towards the hard one first, as far as `jobs` need.
JobsAllowed jobsWithinOpenFileLimit(int jobs);
