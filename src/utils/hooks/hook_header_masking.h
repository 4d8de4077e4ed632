#pragma once
// HTTP hook headers often carry tokens. Where a hook's JSON leaves the settings (the hooks
// page's details and the requests it writes for the assistant), each header value is replaced
// by one placeholder; a hooks write that brings the placeholder back for a header of the same
// hook keeps the stored value.
#include <QString>

#include "utils/json.h"

namespace tl {

/// The text that stands for a hidden header value.
QString maskedHookHeaderValue();

/// A hook object (HookConfig::toJson) with every header value replaced by the placeholder.
Json maskHookHeaders(const Json &hook);
/// A hooks settings object (event → groups) with every header value masked.
Json maskHooksHeaders(const Json &hooks);

/// `next` (a hooks settings object about to be stored) with each placeholder header value
/// replaced by the value `stored` holds for that header of the same hook: an HTTP hook at the
/// same event with the same URL, else the first HTTP hook at that event with that header.
/// A placeholder without a stored value is left as it is.
Json restoreMaskedHookHeaders(const Json &next, const Json &stored);

}  // namespace tl
