#pragma once
// One-time initialisation of the process, awaited once by main() before the first window.
//
// Steps whose subsystem lives elsewhere are seams: the composition hands init each
// subsystem's step, so that no subsystem reaches up into the entry. A seam left empty is
// skipped.
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace tl {

struct InitSeams {
    using Step = std::function<QCoro::Task<void>()>;
    using SyncStep = std::function<void()>;

    Step ensureImageCache;          // image cache manager
    Step ensurePreferenceStores;    // display mode, credits chip, close behaviour, last model
    Step initWorkEnvironment;       // work-environment manager
    Step initBackendClient;         // backend client (PKCE auth, refresh with a 5 s limit)
    Step preconnectBackend;         // HEAD <backend>/rest/v1/ with a 10 s limit; never awaited
    SyncStep initBuiltinInternalHooks;
    Step ensureRipgrep;             // the ripgrep executable in place
};

/// Runs the initialisation once per process with `seams`; later calls await nothing and return.
QCoro::Task<void> init(InitSeams seams);

/// Lets init() run again in the same process (tests).
void resetInitForTesting();

/// Drops messages of the backend library that only repeat an expired-token refresh failure.
bool shouldDropDebugMessage(const QString &message);

}  // namespace tl
