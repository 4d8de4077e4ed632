// The "delete-account" function: a signed-in user deletes their own account. Every row the
// user owns, every stored object they uploaded and the user itself (with their sessions and
// tokens) go; the access token in hand stops working at once.
//
// An account may own hundreds of thousands of rows, and removing them in one transaction held
// the tables' writer, and every other user's writes, for seconds, and filled the log past its
// bound. So the user goes first, in one short transaction that also marks the account as going
// (users_going): its tokens are refused from then on, nobody can sign in as it, and so nothing
// new is written for it. Its rows and stored objects then go in chunks, each committed by itself
// as a job of the writer in the deleted user's turn, so that other users' jobs run between them
// as the writer's turns give. The mark goes with the last chunk; a deletion a stop cut short is
// finished at the next start.
#include <QTimer>

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>

#include "scheduler/writer_turn.h"
#include "service/auth_service.h"
#include "service/backend_service.h"
#include "service/storage_service.h"
#include "store/row_store.h"
#include "store/sql_query.h"
#include "store/write_transaction.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// Rows (or objects) removed in one chunk, at first: a chunk stopped at a job's budget is tried
/// again at half the size.
constexpr qint64 kChunkRows = 500;

/// Removes up to `atMost` of the rows of `table` that `where` picks; false when none was left.
bool removeChunk(RowStore &rows, const TableSpec &table, const SqlClause &where, qint64 atMost) {
    std::vector<RowChange> removed;
    {
        WriteTransaction tx(rows.transactions());
        for (const Json &row : rows.select(table, where, {}, atMost)) {
            rows.remove(table, row);
            removed.push_back(RowChange{table.name, RowChange::Type::Delete, Json(), row});
        }
        tx.commit();
    }
    rows.publish(removed);
    return qint64(removed.size()) == atMost;
}

/// Runs `chunk` (given how many it may remove; true while more are left) in turns until it has
/// removed everything, halving its size when a turn's budget stops it. False: the writer gave
/// no turn (it has ended), and what is left stays for the next start.
QCoro::Task<bool> inChunks(const WriterTurn &turn, std::function<bool(qint64)> chunk) {
    qint64 size = kChunkRows;
    for (bool more = true; more;) {
        if (!co_await turn.next()) co_return false;
        try {
            more = chunk(size);
        } catch (const std::exception &e) {
            if (!isBudgetSpent(e) || size == 1) throw;
            size /= 2;
        }
    }
    co_return true;
}

/// Removes every row and stored object about a user already gone, then its mark.
QCoro::Task<void> removeRowsOf(BackendService &service, QString userId, WriterTurn turn) {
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
    for (const auto &pick : picks)
        if (!co_await inChunks(turn, [&rows, &pick](qint64 size) { return removeChunk(rows, *pick.first, pick.second, size); }))
            co_return;
    StorageService &storage = service.storage();
    if (!co_await inChunks(turn, [&storage, &userId](qint64 size) { return storage.removeObjectsOwnedBy(userId, size); })) co_return;
    SQLite::Statement done(rows.db(), "DELETE FROM users_going WHERE user_id = ?");
    done.bind(1, id);
    done.exec();
    logLine(QStringLiteral("[backend] account deleted: ") + userId);
}

/// Finishes a deletion a stop cut short; should it fail again, the mark stays for the next start.
QCoro::Task<void> finishCutDeletion(BackendService &service, QString userId) {
    try {
        co_await removeRowsOf(service, userId, WriterTurn(service.writerTurns(), Owner::user(userId)));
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
        const WriterTurn turn = WriterTurn::ofThisJob();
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
        co_await removeRowsOf(service, userId, turn);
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
