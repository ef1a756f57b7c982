#pragma once

// Each running check holds a few open files (its connection, the OCSP or
// caIssuers connection, name lookups, a trust anchor being read). Checks
// beyond what the process may open fail with "Too many open files" or, worse,
// judge a chain without its anchors: run only as many as fit.

struct JobsAllowed {
    int jobs = 1;          // what may run at once
    long long limit = -1;  // the process's limit of open files (after raising); -1 when there is none
};

/// `jobs`, or fewer when the limit of open files holds no more. Raises the
/// limit towards what `jobs` need first, as far as the system allows.
JobsAllowed jobsWithinOpenFileLimit(int jobs);
