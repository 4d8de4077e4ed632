// The "delete-account" function: a signed-in user deletes their own account. Every row the
// user owns, every stored object they uploaded and the user itself (with their sessions and
// tokens) go; the access token in hand stops working at once.
//
// An account may own hundreds of thousands of rows, and removing them in one transaction held
// the tables' writer, and every other user's writes, for seconds, and filled the log past its
// bound. So the user goes first, in one short transaction that also marks the account as going
// (users_going): its tokens are refused from then on, nobody can sign in as it, and so nothing
// new is written for it. Its rows then go in small chunks, each committed by itself, the writer
// let go between slices of them so that other users' writes run in between. The mark goes with
// the last row; a deletion a stop cut short is finished at the next start.
#include <QTimer>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <coroutine>
#include <exception>

#include "service/auth_service.h"
#include "service/backend_service.h"
#include "service/storage_service.h"
#include "store/row_store.h"
#include "store/sql_query.h"
#include "store/write_transaction.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// Rows removed in one transaction, and how long the writer is held before others go next.
constexpr qint64 kChunkRows = 500;
constexpr std::chrono::milliseconds kSlice{20};

/// Resumes the deletion once the writer's thread has served what is waiting for it.
struct OthersFirst {
    QObject *context;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> resume) const { QTimer::singleShot(0, context, [resume] { resume.resume(); }); }
    void await_resume() const noexcept {}
};

/// Removes one chunk of the rows of `table` that `where` picks; false when none was left.
bool removeChunk(RowStore &rows, const TableSpec &table, const SqlClause &where) {
    std::vector<RowChange> removed;
    {
        WriteTransaction tx(rows.transactions());
        for (const Json &row : rows.select(table, where, {}, kChunkRows)) {
            rows.remove(table, row);
            removed.push_back(RowChange{table.name, RowChange::Type::Delete, Json(), row});
        }
        tx.commit();
    }
    rows.publish(removed);
    return qint64(removed.size()) == kChunkRows;
}

/// Removes every row about a user already gone, then its mark.
QCoro::Task<void> removeRowsOf(BackendService &service, QString userId) {
    RowStore &rows = service.rows();
    const std::string id = userId.toStdString();
    std::vector<std::pair<const TableSpec *, SqlClause>> picks;
    for (const QString &name : service.tables().names()) {
        const TableSpec *table = service.tables().find(name);
        if (table && !table->ownerColumn.isEmpty()) picks.emplace_back(table, SqlClause{quoteIdent(table->ownerColumn) + " = ?", {id}});
    }
    // The other users' rows about this user go too: a friend's list must not keep an account that
    // is gone (nor show it twice once its name is taken again).
    if (const TableSpec *friendships = service.tables().find(QStringLiteral("fc_friendships")))
        picks.emplace_back(friendships, SqlClause{quoteIdent(QStringLiteral("friend_id")) + " = ?", {id}});
    auto sliceStart = std::chrono::steady_clock::now();
    for (const auto &[table, where] : picks) {
        while (removeChunk(rows, *table, where)) {
            if (std::chrono::steady_clock::now() - sliceStart < kSlice) continue;
            co_await OthersFirst{&rows};
            sliceStart = std::chrono::steady_clock::now();
        }
    }
    SQLite::Statement done(rows.db(), "DELETE FROM users_going WHERE user_id = ?");
    done.bind(1, id);
    done.exec();
    logLine(QStringLiteral("[backend] account deleted: ") + userId);
}

/// Finishes a deletion a stop cut short; should it fail again, the mark stays for the next start.
QCoro::Task<void> finishCutDeletion(BackendService &service, QString userId) {
    try {
        co_await removeRowsOf(service, userId);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[backend] the deletion of account %1 is left for the next start: ").arg(userId) + QString::fromUtf8(e.what()));
    }
}

}  // namespace

void registerAccountDeletion(BackendService &service) {
    service.functions().add(QStringLiteral("delete-account"), [&service](FunctionCall call) -> QCoro::Task<FunctionResult> {
        // Only the user themselves: not an anonymous caller, and not the service key, which
        // names no user.
        if (!call.caller.isSignedIn()) co_return FunctionResult(401, Json{{"error", "not signed in"}});
        const QString userId = call.caller.userId;
        RowStore &rows = service.rows();
        std::exception_ptr sessionsFailed;
        {
            WriteTransaction tx(rows.transactions());
            SQLite::Statement going(rows.db(), "INSERT OR IGNORE INTO users_going(user_id) VALUES(?)");
            going.bind(1, userId.toStdString());
            going.exec();
            SQLite::Statement seq(rows.db(), "DELETE FROM user_seqs WHERE user_id = ?");
            seq.bind(1, userId.toStdString());
            seq.exec();
            service.storage().removeObjectsOwnedBy(userId);
            AuthService::UserDeletion user(service.auth(), userId);
            tx.commit();
            // The user has gone from the tables: its sessions are none to every token check even
            // should their own commit fail (the start removes them), and its rows go all the same.
            try {
                user.commit();
            } catch (...) {
                sessionsFailed = std::current_exception();
            }
        }
        co_await removeRowsOf(service, userId);
        if (sessionsFailed) std::rethrow_exception(sessionsFailed);
        co_return FunctionResult(200, Json{{"deleted", true}});
    });
    // Deletions a stop cut short, finished once the writer's thread runs.
    QTimer::singleShot(0, &service.rows(), [&service] {
        std::vector<QString> going;
        SQLite::Statement q(service.rows().db(), "SELECT user_id FROM users_going");
        while (q.executeStep()) going.push_back(QString::fromStdString(q.getColumn(0).getString()));
        for (const QString &userId : going) finishCutDeletion(service, userId);
    });
}

}  // namespace tl::backend
