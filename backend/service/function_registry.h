#pragma once
// Named functions ("/functions/v1/<name>"): each answers a status and JSON. Issues add
// their functions here; handlers may wait on the network.
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "scheduler/http_types.h"
#include "service/response_stream.h"
#include "store/table_registry.h"

namespace tl::backend {

class AuthService;
class RowStore;

struct FunctionCall {
    Caller caller;
    HttpRequest request;
    Json body;          // the request body as JSON (null when empty)
    Json settings;      // the service's own settings ("settings.json" in the data folder)
    RowStore *rows = nullptr;
    AuthService *auth = nullptr;
};

struct FunctionResult {
    FunctionResult() = default;
    FunctionResult(int status, Json body) : status(status), body(std::move(body)) {}

    int status = 200;
    Json body;
    /// Bytes sent instead of `body` (a relayed event stream), with their content type.
    std::optional<QByteArray> rawBody;
    /// A body still being produced (a relayed model answer streamed as it arrives).
    std::shared_ptr<ResponseStream> stream;
    QByteArray contentType;
    /// Headers of the answer beside its content type (a refusal's Retry-After).
    QList<QPair<QByteArray, QByteArray>> headers;
};

using FunctionHandler = std::function<QCoro::Task<FunctionResult>(FunctionCall)>;

class FunctionRegistry {
public:
    void add(const QString &name, FunctionHandler handler) { _handlers.insert(name, std::move(handler)); }
    const FunctionHandler *find(const QString &name) const {
        auto it = _handlers.constFind(name);
        return it == _handlers.constEnd() ? nullptr : &*it;
    }
    QStringList names() const { return _handlers.keys(); }

private:
    QHash<QString, FunctionHandler> _handlers;
};

}  // namespace tl::backend
