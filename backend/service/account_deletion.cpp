// The "delete-account" function: a signed-in user deletes their own account. Every row the
// user owns, every stored object they uploaded and the user itself (with their sessions and
// tokens) go; the access token in hand stops working at once.
#include <SQLiteCpp/SQLiteCpp.h>

#include "service/auth_service.h"
#include "service/backend_service.h"
#include "service/storage_service.h"
#include "store/row_store.h"
#include "store/sql_query.h"
#include "store/write_transaction.h"
#include "utils/log.h"

namespace tl::backend {

void registerAccountDeletion(BackendService &service) {
    service.functions().add(QStringLiteral("delete-account"), [&service](FunctionCall call) -> QCoro::Task<FunctionResult> {
        // Only the user themselves: not an anonymous caller, and not the service key, which
        // names no user.
        if (!call.caller.isSignedIn()) co_return FunctionResult(401, Json{{"error", "not signed in"}});
        const QString userId = call.caller.userId;
        RowStore &rows = service.rows();
        std::vector<RowChange> removed;
        {
            WriteTransaction tx(rows.transactions());
            for (const QString &name : service.tables().names()) {
                const TableSpec *table = service.tables().find(name);
                if (!table || table->ownerColumn.isEmpty()) continue;
                for (const Json &row : rows.scan(*table, userId)) {
                    rows.remove(*table, row);
                    removed.push_back(RowChange{table->name, RowChange::Type::Delete, Json(), row});
                }
            }
            // The other users' rows about this user go too: a friend's list must not keep an
            // account that is gone (nor show it twice once its name is taken again).
            if (const TableSpec *friendships = service.tables().find(QStringLiteral("fc_friendships"))) {
                const SqlClause aboutTheUser{quoteIdent(QStringLiteral("friend_id")) + " = ?", {userId.toStdString()}};
                for (const Json &row : rows.select(*friendships, aboutTheUser)) {
                    rows.remove(*friendships, row);
                    removed.push_back(RowChange{friendships->name, RowChange::Type::Delete, Json(), row});
                }
            }
            SQLite::Statement seq(rows.db(), "DELETE FROM user_seqs WHERE user_id = ?");
            seq.bind(1, userId.toStdString());
            seq.exec();
            service.storage().removeObjectsOwnedBy(userId);
            AuthService::UserDeletion user(service.auth(), userId);
            tx.commit();
            user.commit();
        }
        rows.publish(removed);
        logLine(QStringLiteral("[backend] account deleted: ") + userId);
        co_return FunctionResult(200, Json{{"deleted", true}});
    });
}

}  // namespace tl::backend
