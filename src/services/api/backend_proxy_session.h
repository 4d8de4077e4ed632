#pragma once
// The model proxy's view of the backend client's authentication: the current session, an
// expiring one refreshed first. Made from two functions so that this header stays free of the
// backend client and of the model clients' HTTP layer.
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/supabase/backend_types.h"

namespace tl {

class ProxySessionSource;

std::shared_ptr<ProxySessionSource> makeBackendProxySession(std::function<std::optional<AuthSession>()> currentSession,
                                                            std::function<QCoro::Task<AuthSession>()> refreshSession);

}  // namespace tl
