/*
 * Builds the new list from the denial plus at most 19 older ones, then signals.
 */
#include "utils/permissions/auto_mode_denials_store.h"

namespace tl {

void AutoModeDenialsStore::record(const AutoModeDenial &denial) {
    QList<AutoModeDenial> next{denial};
    next.append(_denials.mid(0, kMaxEntries - 1));
    _denials = std::move(next);
    emit denialsChanged();
}

}  // namespace tl
