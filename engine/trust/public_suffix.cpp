#include "trust/public_suffix.h"

#include <memory>

#include <libpsl.h>

namespace {

struct PslFree {
    void operator()(psl_ctx_t* list) const { psl_free(list); }  // nothing for the built-in list
};
using PslPtr = std::unique_ptr<psl_ctx_t, PslFree>;

PslPtr loadList() {
#ifndef _WIN32
    // The publicsuffix package's files, the compiled one first.
    for (const char* file : {"/usr/share/publicsuffix/public_suffix_list.dafsa",
                             "/usr/share/publicsuffix/public_suffix_list.dat"})
        if (psl_ctx_t* list = psl_load_file(file)) return PslPtr(list);
#endif
    return PslPtr(const_cast<psl_ctx_t*>(psl_builtin()));
}

}  // namespace

bool isIcannPublicSuffix(const std::string& domain) {
    static const PslPtr list = loadList();
    if (domain.empty()) return true;
    // Without any list only a single label is known to be a suffix.
    if (!list) return domain.find('.') == std::string::npos;
    return psl_is_public_suffix2(list.get(), domain.c_str(), PSL_TYPE_ICANN) != 0;
}
