/*
 * Hashes the presence of content separately from its text, because equality distinguishes absent
 * content from empty content.
 */
#include "types/permission_rule.h"

#include <QHashFunctions>

namespace tl {

size_t qHash(const PermissionRule &rule, size_t seed) noexcept {
    return qHashMulti(seed, rule.toolName, rule.ruleContent.has_value(), rule.ruleContent.value_or(QString()));
}

}  // namespace tl
