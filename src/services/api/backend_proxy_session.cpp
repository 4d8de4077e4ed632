/*
 * Turns the current login into an access token with a state for the model proxy. A session with
 * enough life left is answered at once; otherwise the refresh is awaited and its outcome sorted
 * into signed in, unreachable or rejected. Nothing is cached here, so each call reads the session
 * anew.
 */
#include "services/api/backend_proxy_session.h"

#include "services/api/edge_function_llm_client.h"
#include "utils/errors.h"

namespace tl {
namespace {

class BackendProxySession : public ProxySessionSource {
public:
    BackendProxySession(std::function<std::optional<AuthSession>()> current, std::function<QCoro::Task<AuthSession>()> refresh)
        : _current(std::move(current)), _refresh(std::move(refresh)) {}

    QCoro::Task<ProxySession> currentSession() override {
        const std::optional<AuthSession> session = _current();
        if (!session) co_return ProxySession{ProxySession::State::signedOut, {}};
        if (!session->expiresWithin(10)) co_return ProxySession{ProxySession::State::signedIn, session->accessToken};
        try {
            auto refresh = _refresh();
            const AuthSession fresh = co_await std::move(refresh);
            co_return ProxySession{ProxySession::State::signedIn, fresh.accessToken};
        } catch (const AuthRetryableFetchError &) {
            co_return ProxySession{ProxySession::State::refreshUnreachable, {}};
        } catch (const BackendException &e) {
            // Status 0 is reported like a retryable fetch error, while a status such as 401 means
            // the refresh was rejected. Exceptions of other types pass to the awaiting caller.
            if (e.error().status == 0) co_return ProxySession{ProxySession::State::refreshUnreachable, {}};
            co_return ProxySession{ProxySession::State::refreshRejected, {}};
        }
    }

private:
    // Both must hold a callable: calling an empty std::function throws std::bad_function_call,
    // which no handler here catches.
    std::function<std::optional<AuthSession>()> _current;
    std::function<QCoro::Task<AuthSession>()> _refresh;
};

}  // namespace

std::shared_ptr<ProxySessionSource> makeBackendProxySession(std::function<std::optional<AuthSession>()> currentSession,
                                                            std::function<QCoro::Task<AuthSession>()> refreshSession) {
    return std::make_shared<BackendProxySession>(std::move(currentSession), std::move(refreshSession));
}

}  // namespace tl
