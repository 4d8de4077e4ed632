#pragma once
// Named remote procedures ("/rest/v1/rpc/<name>"): each takes one JSON object of named
// arguments and answers JSON or a REST-layer error. Issues add their procedures here.
#include <QHash>
#include <QString>

#include <functional>
#include <variant>

#include "store/rest_query.h"
#include "store/table_registry.h"

namespace tl::backend {

class AuthService;

struct ProcedureContext {
    const Caller &caller;
    RowStore &rows;
    AuthService &auth;
};

using ProcedureHandler = std::function<std::variant<Json, RestError>(const ProcedureContext &, const Json &args)>;

/// Every procedure runs on the one thread that writes, within a write's time budget.
class ProcedureRegistry {
public:
    void add(const QString &name, ProcedureHandler handler) { _handlers.insert(name, std::move(handler)); }
    const ProcedureHandler *find(const QString &name) const {
        auto it = _handlers.constFind(name);
        return it == _handlers.constEnd() ? nullptr : &*it;
    }
    QStringList names() const { return _handlers.keys(); }

private:
    QHash<QString, ProcedureHandler> _handlers;
};

}  // namespace tl::backend
