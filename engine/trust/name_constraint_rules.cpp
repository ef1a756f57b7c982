// The rules on name constraints: every issuer's subtrees applied to every
// name of the certificates below it (RFC 5280 4.2.1.10 and 6.1.3), and the
// form of the constraints themselves.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <openssl/x509v3.h>

#include "trust/host_name_syntax.h"
#include "trust/name_constraints.h"
#include "trust/rule_checks.h"
#include "velkor/openssl_handles.h"
#include "x509/certificate_fields.h"

namespace rules {

namespace {

using nameconstraints::Coverage;

// Names times subtrees that one path may make us compare: a peer could send
// thousands of each, and each comparison is cheap but not free.
constexpr long kComparisonBudget = 1L << 20;

// Excluded: a name overlaps an excluded subtree. NotPermitted: a name of a kind that has permitted
// subtrees is covered wholly by none of them. Unsupported: a name and subtree pair that cannot be
// judged, or constraints that cannot be applied at all.
enum class Fault { Excluded, NotPermitted, Unsupported };

// One name a certificate presents, as the constraints of its kind see it.
struct PresentedName {
    // The subject and the subject alternative names share this shape. `directory` points into the
    // certificate or into the decoded alternative names, so a PresentedName must not outlive
    // either.
    int type = GEN_DNS;
    std::string value;                      // DNS, e-mail, URI text; the octets of an IP address
    const X509_NAME* directory = nullptr;   // directoryName, the subject included
    std::string text;                       // as messages show it
};

// Four or sixteen octets get their canonical text; any other length shows as a count, e.g. "5
// octets".
std::string addressText(const std::string& octets) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(octets.data());
    const std::string text = canonicalAddressText(bytes, octets.size());
    return text.empty() ? std::to_string(octets.size()) + " octets" : text;
}

std::string nameText(const X509_NAME* name) { return certfields::x509NameToString(name); }

// Keeps the decoded GENERAL_NAMES alive alongside the list, because directory entries point into
// it.
struct PresentedNames {
    GeneralNamesPtr entries;  // owns what the names point into
    std::vector<PresentedName> names;
};

// The subject comes first, as a directory name, only when it has entries. Each subject
// emailAddress follows as an e-mail name, then each subjectAltName entry in order. Other names,
// EDI party names and registered IDs carry only text, and coverage cannot judge them.
PresentedNames presentedNames(const X509* cert) {
    PresentedNames presented;
    const X509_NAME* subject = X509_get_subject_name(cert);
    if (subject && X509_NAME_entry_count(subject) > 0) {
        presented.names.push_back({GEN_DIRNAME, {}, subject, "subject " + shown(nameText(subject))});
        // RFC 5280 4.2.1.10: e-mail constraints reach the subject's emailAddress too.
        for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, i)) >= 0;) {
            const std::string address = stringBytes(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
            presented.names.push_back({GEN_EMAIL, address, nullptr, "subject e-mail address " + shown(address)});
        }
    }
    // A missing or undecodable extension leaves `entries` null, so the loop adds nothing.
    presented.entries.reset(
        static_cast<GENERAL_NAMES*>(decodeExtension(findExtension(cert, NID_subject_alt_name))));
    for (int i = 0; presented.entries && i < sk_GENERAL_NAME_num(presented.entries.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(presented.entries.get(), i);
        if (!entry) continue;
        PresentedName name;
        name.type = entry->type;
        switch (entry->type) {
        case GEN_DNS:
            name.value = stringBytes(entry->d.dNSName);
            name.text = "DNS name " + shown(name.value);
            break;
        case GEN_EMAIL:
            name.value = stringBytes(entry->d.rfc822Name);
            name.text = "e-mail address " + shown(name.value);
            break;
        case GEN_URI:
            name.value = stringBytes(entry->d.uniformResourceIdentifier);
            name.text = "URI " + shown(name.value);
            break;
        case GEN_IPADD:
            name.value = stringBytes(entry->d.iPAddress);
            name.text = "IP address " + addressText(name.value);
            break;
        case GEN_DIRNAME:
            name.directory = entry->d.directoryName;
            name.text = "directory name " + shown(nameText(entry->d.directoryName));
            break;
        case GEN_OTHERNAME: name.text = "other name"; break;
        case GEN_RID: name.text = "registered ID"; break;
        case GEN_X400: name.text = "X.400 address"; break;
        // The remaining GENERAL_NAME type, ediPartyName.
        default: name.text = "EDI party name"; break;
        }
        presented.names.push_back(std::move(name));
    }
    return presented;
}

// True for a minimum other than zero or for any maximum. Such subtrees are never evaluated against
// a name and are reported as malformed.
bool hasBounds(const GENERAL_SUBTREE* subtree) {
    return (subtree->minimum && ASN1_INTEGER_get(subtree->minimum) != 0) || subtree->maximum;
}

// One subtree, its name's bytes read once: a path may compare it with many names.
struct Subtree {
    // `tree` points into the decoded NAME_CONSTRAINTS and is valid only while its handle lives.
    const GENERAL_SUBTREE* tree;
    std::string bytes;  // of a DNS name, an e-mail address, a URI host, an address range
};

// Directory names and the other kinds give empty bytes; directory subtrees are compared through
// their X509_NAME instead.
std::string subtreeBytes(const GENERAL_NAME* base) {
    switch (base->type) {
    case GEN_DNS: return stringBytes(base->d.dNSName);
    case GEN_EMAIL: return stringBytes(base->d.rfc822Name);
    case GEN_URI: return stringBytes(base->d.uniformResourceIdentifier);
    case GEN_IPADD: return stringBytes(base->d.iPAddress);
    default: return {};
    }
}

// Nothing when this subtree cannot be evaluated against this name.
std::optional<Coverage> coverage(const PresentedName& name, const Subtree& subtree) {
    // A bounded subtree cannot be judged against any name, so the pair counts as unsupported.
    if (hasBounds(subtree.tree)) return std::nullopt;
    switch (name.type) {
    case GEN_DNS: return nameconstraints::dnsName(name.value, subtree.bytes);
    case GEN_EMAIL: return nameconstraints::email(name.value, subtree.bytes);
    case GEN_URI: return nameconstraints::uri(name.value, subtree.bytes);
    case GEN_IPADD:
        return nameconstraints::ipAddress(reinterpret_cast<const unsigned char*>(name.value.data()), name.value.size(),
                                          reinterpret_cast<const unsigned char*>(subtree.bytes.data()),
                                          subtree.bytes.size());
    // Safe to read the directory name here, because byKind files each subtree under its base's own
    // type and a name meets only subtrees of its type.
    case GEN_DIRNAME: return nameconstraints::directoryName(name.directory, subtree.tree->base->d.directoryName);
    default: return std::nullopt;
    }
}

// Only the first name at fault for a depth and fault is kept, with the certificate whose
// constraints it broke; `count` includes it and every later one.
struct Found {
    std::string first;  // the first name at fault, with whose constraints
    std::size_t count = 0;
    std::string constrainer;
};

}  // namespace

struct NameConstraintEvaluation {
    // The map orders by depth, then fault, so reports run upward from depth 0. A depth is the
    // certificate's index in the path.
    std::map<std::pair<int, Fault>, Found> faults;  // by depth of the certificate at fault
    std::vector<int> unreadable;                     // the depths of constraints that do not decode
    bool overBudget = false;
};

namespace {

using Evaluation = NameConstraintEvaluation;

// Later names only raise `count`, which firstOfSeveral turns into a note on how many more there
// were.
void add(Evaluation& evaluation, int depth, Fault fault, const std::string& name, const std::string& constrainer) {
    Found& found = evaluation.faults[{depth, fault}];
    if (found.count++ == 0) {
        found.first = name;
        found.constrainer = constrainer;
    }
}

// One issuer's subtrees by the kind of name they restrict, so that a name
// meets only the subtrees of its own kind.
struct SubtreesByKind {
    // Keyed by GENERAL_NAME type, so a DNS name never meets e-mail or directory subtrees.
    std::map<int, std::vector<Subtree>> permitted, excluded;
};

SubtreesByKind byKind(const NAME_CONSTRAINTS* constraints) {
    SubtreesByKind kinds;
    // A null stack is skipped. Subtrees without a base are dropped here and reported by
    // malformation.
    const auto sort = [](const STACK_OF(GENERAL_SUBTREE) * subtrees, auto& into) {
        for (int k = 0; subtrees && k < sk_GENERAL_SUBTREE_num(subtrees); ++k) {
            const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(subtrees, k);
            if (subtree && subtree->base) into[subtree->base->type].push_back({subtree, subtreeBytes(subtree->base)});
        }
    };
    sort(constraints->permittedSubtrees, kinds.permitted);
    sort(constraints->excludedSubtrees, kinds.excluded);
    return kinds;
}

const std::vector<Subtree>& ofKind(const std::map<int, std::vector<Subtree>>& kinds, int type) {
    // The static empty vector lets a missing kind be returned by reference without a copy.
    static const std::vector<Subtree> none;
    const auto at = kinds.find(type);
    return at == kinds.end() ? none : at->second;
}

// Each certificate above depth 0 that holds name constraints is applied to every certificate below
// it, never to its own names. The loop stops as soon as the comparison budget is spent.
Evaluation evaluate(const JudgedPath& path) {
    Evaluation evaluation;
    long budget = kComparisonBudget;
    const auto& certificates = path.certificates;
    // Starts at 1 because certificates[0] is below every issuer and so never constrains another
    // certificate.
    for (std::size_t i = 1; i < certificates.size(); ++i) {
        const PathCertificate& constrainer = certificates[i];
        const X509_EXTENSION* extension = findExtension(constrainer.cert, NID_name_constraints);
        if (!extension) continue;
        const NameConstraintsPtr constraints(static_cast<NAME_CONSTRAINTS*>(decodeExtension(extension)));
        if (!constraints) {
            // Noted by depth; nothing below this certificate is compared against its constraints.
            evaluation.unreadable.push_back(constrainer.depth);
            continue;
        }
        const SubtreesByKind kinds = byKind(constraints.get());
        for (std::size_t j = i; j-- > 0;) {
            const PathCertificate& subject = certificates[j];
            // A self-issued CA certificate renews or rolls a key: its names bind no one (RFC 5280 6.1.3).
            if (subject.selfIssued && !subject.leaf) continue;
            const PresentedNames presented = presentedNames(subject.cert);
            for (const PresentedName& name : presented.names) {
                const auto& permittedOfKind = ofKind(kinds.permitted, name.type);
                const auto& excludedOfKind = ofKind(kinds.excluded, name.type);
                // The budget is charged for every subtree of the name's kind, e.g. 1000 names each
                // meeting 1100 subtrees makes 1,100,000 comparisons, above 2^20 = 1,048,576.
                // Exceeding it returns the faults found so far with overBudget set.
                budget -= static_cast<long>(permittedOfKind.size() + excludedOfKind.size());
                if (budget < 0) {
                    evaluation.overBudget = true;
                    return evaluation;
                }
                // Permitted subtrees bind a name only when its kind has some; one subtree covering
                // it wholly is enough.
                const bool permittedKind = !permittedOfKind.empty();
                bool permitted = false, unevaluable = false;
                for (const Subtree& subtree : permittedOfKind) {
                    const std::optional<Coverage> covered = coverage(name, subtree);
                    // Matters only when no subtree permits the name: the fault is then Unsupported
                    // instead of NotPermitted.
                    if (!covered) unevaluable = true;
                    else if (*covered == Coverage::All) permitted = true;
                }
                for (const Subtree& subtree : excludedOfKind) {
                    const std::optional<Coverage> covered = coverage(name, subtree);
                    // Any overlap with an excluded subtree is Excluded, partial cover included. So
                    // a wildcard that covers some excluded hosts fails.
                    if (!covered) add(evaluation, subject.depth, Fault::Unsupported, name.text, constrainer.name);
                    else if (*covered != Coverage::None)
                        add(evaluation, subject.depth, Fault::Excluded, name.text, constrainer.name);
                }
                // Partial cover by a permitted subtree does not permit the name.
                if (permittedKind && !permitted)
                    add(evaluation, subject.depth, unevaluable ? Fault::Unsupported : Fault::NotPermitted, name.text,
                        constrainer.name);
            }
        }
    }
    return evaluation;
}

void reportFaults(const JudgedPath& path, Fault fault, Breaches& out) {
    // The evaluation is computed by the first of the three rules to run and cached on the path, so
    // the rules share one pass over the names.
    if (!path.nameConstraints) path.nameConstraints = std::make_shared<const Evaluation>(evaluate(path));
    const Evaluation& evaluation = *path.nameConstraints;
    // Running out of budget is reported once, by the Unsupported rule, against the leaf; that rule
    // then reports nothing else. The other two rules still report the faults found before the
    // stop.
    if (evaluation.overBudget && fault == Fault::Unsupported) {
        report(out, path.certificates.front(), "the leaf and its issuers hold too many names and name constraints to check them all",
               "more than " + std::to_string(kComparisonBudget) + " comparisons");
        return;
    }
    // Constraints that do not decode are reported only by the Unsupported rule, against their own
    // certificate.
    if (fault == Fault::Unsupported)
        for (const int depth : evaluation.unreadable)
            report(out, path.certificates[static_cast<std::size_t>(depth)],
                   path.certificates[static_cast<std::size_t>(depth)].possessive() +
                       " name constraints do not decode, so the names below it cannot be checked");
    for (const auto& [key, found] : evaluation.faults) {
        if (key.second != fault) continue;
        // The depth indexes path.certificates directly, as evaluate recorded it.
        const PathCertificate* at = &path.certificates[static_cast<std::size_t>(key.first)];
        const std::string whose = at->possessive() + " " + found.first;
        const std::string constraints = found.constrainer + "'s name constraints";
        switch (fault) {
        case Fault::Excluded: report(out, *at, whose + " is excluded by " + constraints, firstOfSeveral(found.first, found.count)); break;
        case Fault::NotPermitted:
            report(out, *at, whose + " is outside what " + constraints + " permit", firstOfSeveral(found.first, found.count));
            break;
        case Fault::Unsupported:
            report(out, *at, whose + " cannot be checked against " + constraints, firstOfSeveral(found.first, found.count));
            break;
        }
    }
}

// Why a name constraints extension is malformed; empty when it is not.
std::string malformation(const NAME_CONSTRAINTS* constraints) {
    // Treats a null stack as holding 0 subtrees.
    const auto count = [](const STACK_OF(GENERAL_SUBTREE) * subtrees) {
        return subtrees ? sk_GENERAL_SUBTREE_num(subtrees) : 0;
    };
    // A list that is present but empty is malformed, as distinct from a list that is absent.
    if ((constraints->permittedSubtrees && count(constraints->permittedSubtrees) == 0) ||
        (constraints->excludedSubtrees && count(constraints->excludedSubtrees) == 0))
        return "an empty list of subtrees";
    // Both lists are absent or empty, so the extension constrains nothing.
    if (count(constraints->permittedSubtrees) == 0 && count(constraints->excludedSubtrees) == 0)
        return "it holds no subtree";
    // Checks both lists, permitted first, and returns the first problem found.
    for (const STACK_OF(GENERAL_SUBTREE)* subtrees : {constraints->permittedSubtrees, constraints->excludedSubtrees}) {
        for (int k = 0; k < count(subtrees); ++k) {
            const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(subtrees, k);
            if (!subtree || !subtree->base) return "a subtree without a name";
            if (hasBounds(subtree)) return "a subtree with a minimum other than 0 or a maximum";
            const GENERAL_NAME* base = subtree->base;
            if (base->type == GEN_IPADD) {
                const std::string range = stringBytes(base->d.iPAddress);
                if (!nameconstraints::isWellFormedAddressRange(reinterpret_cast<const unsigned char*>(range.data()),
                                                                range.size()))
                    return range.size() == 8 || range.size() == 32
                               ? "an iPAddress subtree whose mask is not contiguous"
                               : "an iPAddress subtree of " + std::to_string(range.size()) + " octets";
            }
            if (base->type == GEN_DNS) {
                const std::string name = stringBytes(base->d.dNSName);
                // A leading dot, as in ".example.com", is removed before the syntax check. An
                // empty name, which covers every host, passes.
                const std::string host = !name.empty() && name[0] == '.' ? name.substr(1) : name;
                if (!host.empty() && !isPreferredHostName(host, false))
                    return "dNSName subtree " + shown(name) + " is not a valid name";
            }
        }
    }
    return {};
}

}  // namespace

// The certificate argument is unused: faults are reported against the certificates they concern,
// from the whole path.
void checkNameConstraintsExcluded(const PathCertificate&, const JudgedPath& path, Breaches& out) {
    reportFaults(path, Fault::Excluded, out);
}

void checkNameConstraintsPermitted(const PathCertificate&, const JudgedPath& path, Breaches& out) {
    reportFaults(path, Fault::NotPermitted, out);
}

void checkNameConstraintsEvaluable(const PathCertificate&, const JudgedPath& path, Breaches& out) {
    reportFaults(path, Fault::Unsupported, out);
}

void checkNoNameConstraintsInLeaf(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    if (findExtension(cert.cert, NID_name_constraints))
        report(out, cert, cert.name + " has name constraints, which only a CA certificate may have");
}

void checkNameConstraintsWellFormed(const PathCertificate& cert, const JudgedPath&, Breaches& out) {
    const X509_EXTENSION* extension = findExtension(cert.cert, NID_name_constraints);
    if (!extension) return;
    const NameConstraintsPtr constraints(static_cast<NAME_CONSTRAINTS*>(decodeExtension(extension)));
    if (!constraints) return;  // told by the rule on extensions that do not decode
    const std::string why = malformation(constraints.get());
    if (!why.empty()) report(out, cert, cert.possessive() + " name constraints are malformed", why);
}

}  // namespace rules
