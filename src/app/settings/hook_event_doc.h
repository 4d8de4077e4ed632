#pragma once
// The fixed texts that describe each hook event on the hooks screens: when it fires, what a
// matcher at it is compared with (none for events without matchers), and what a hook there
// receives and can do.
#include <QString>

#include <optional>

#include "utils/hooks/hook_event.h"

namespace tl {

struct HookEventDoc {
    QString when;
    std::optional<QString> matcherHint;
    QString effect;
};

/// The texts of every event.
const HookEventDoc &hookEventDoc(HookEvent event);

}  // namespace tl
