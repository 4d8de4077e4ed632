#pragma once
// Named remote procedures ("/rest/v1/rpc/<name>"): each takes one JSON object of named
// arguments and answers JSON or a REST-layer error. Issues add their procedures here.
#include <QHash>
#include <QString>

#include <functional>
#include <variant>

#include "rest_query.h"
#include "table_registry.h"

namespace tl::backend {

class AuthService;

struct ProcedureContext {
    const Caller &caller;
    RowStore &rows;
    AuthService &auth;
};

using ProcedureHandler = std::function<std::variant<Json, RestError>(const ProcedureContext &, const Json &args)>;

/// What a procedure does to the tables: it decides its time budget on the one thread that writes
/// (a write's, or a read's for one that only reads).
enum class ProcedureKind { Writes, Reads };

class ProcedureRegistry {
public:
    void add(const QString &name, ProcedureHandler handler, ProcedureKind kind = ProcedureKind::Writes) {
        _handlers.insert(name, Entry{std::move(handler), kind});
    }
    const ProcedureHandler *find(const QString &name) const {
        auto it = _handlers.constFind(name);
        return it == _handlers.constEnd() ? nullptr : &it->handler;
    }
    ProcedureKind kindOf(const QString &name) const { return _handlers.value(name).kind; }
    QStringList names() const { return _handlers.keys(); }

private:
    struct Entry {
        ProcedureHandler handler;
        ProcedureKind kind = ProcedureKind::Writes;
    };
    QHash<QString, Entry> _handlers;
};

}  // namespace tl::backend
