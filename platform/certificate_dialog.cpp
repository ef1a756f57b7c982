/*
 * Keeps the operations in a function-local static, filled from the platform's on first use; the
 * getter reads it and the setter swaps it.
 */
#include "certificate_dialog.h"

#include <utility>

namespace {

CertificateDialogOps& currentOps() {
    static CertificateDialogOps ops = systemCertificateDialogOps();
    return ops;
}

}  // namespace

const CertificateDialogOps& certificateDialogOps() { return currentOps(); }

CertificateDialogOps setCertificateDialogOps(CertificateDialogOps ops) {
    if (!ops.create || !ops.show || !ops.release) ops = systemCertificateDialogOps();
    return std::exchange(currentOps(), std::move(ops));
}
