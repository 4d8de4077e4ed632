#pragma once
// The tables the backend serves and the rules for who reads and writes their rows. Issues
// that add tables register them here; nothing outside the registry names a table or column,
// so a request can only ever reach what is declared.
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "store/sql_query.h"
#include "utils/json.h"

namespace tl::backend {

class RowStore;
struct RowChange;

/// `Bytea` holds bytes and is exchanged as its text form: "\x" and two lower-case hex digits
/// per byte.
enum class ColumnType { Text, Uuid, Integer, Number, Boolean, Json, Timestamp, Bytea };

/// What a column holds when an insert leaves it out.
enum class ColumnDefault { None, Null, NewUuid, Now, CallerId, False, True, Zero, EmptyObject, EmptyArray };

struct ColumnSpec {
    QString name;
    ColumnType type = ColumnType::Text;
    ColumnDefault defaultValue = ColumnDefault::Null;
    bool nullable = true;
};

/// Who made the request.
struct Caller {
    QString userId;     // empty for anonymous requests
    QString role;       // "anon", "authenticated" or "service_role"
    QString sessionId;
    /// A signed-in user whose account is new (see BackendOptions::youngAccountSecs).
    bool youngAccount = false;

    bool isService() const { return role == QLatin1String("service_role"); }
    bool isSignedIn() const { return !userId.isEmpty(); }
};

/// A request's caller as a server thread found it from the head, and what that rested on: it still
/// holds when the request runs as long as no session may have ended since (the count of session
/// changes is where it was before the check) and the token has not expired.
struct CheckedCaller {
    Caller caller;
    quint64 sessionChanges = 0;
    std::optional<double> expiresAt;
};

struct AccessContext {
    const Caller &caller;
    RowStore &rows;
};

/// Row access: `Owner` means the owner column equals the caller; `Custom` asks the predicate.
enum class ReadRule { Nobody, Owner, SignedIn, Public, Custom };
enum class WriteRule { Nobody, Owner, Custom };

using RowPredicate = std::function<bool(const AccessContext &, const Json &row)>;
/// A check constraint: an error message when the row breaks it (answered as "23514").
using RowCheck = std::function<std::optional<QString>(const Json &row)>;
/// Why a change of a stored row is refused: the SQL state and the message naming the rule.
struct ChangeRefusal {
    QString code;
    QString message;
};
/// Checks a user's change of a stored row against the row as it was, and sets on the new row
/// what follows from the change (a stamp).
using ChangeCheck = std::function<std::optional<ChangeRefusal>(const Json &previous, Json &row)>;

struct TableSpec {
    QString name;
    std::vector<ColumnSpec> columns;
    QStringList key;             // primary key columns
    QString ownerColumn;         // empty when rows belong to nobody
    /// Synced tables get `user_seq`, `created_at`, `updated_at` and `deleted_at` added and
    /// maintained by the store.
    bool synced = false;
    /// Keeps `created_at`/`updated_at` without the sync columns.
    bool timestamps = false;
    std::vector<QStringList> unique;  // further unique column sets
    /// Whether a null in a unique set counts as one value (two rows both missing that column
    /// collide), rather than never equalling anything.
    bool uniqueNullsEqual = false;
    ReadRule read = ReadRule::Owner;
    WriteRule write = WriteRule::Owner;
    /// Rows the service alone creates and removes (a profile comes with the sign-up and goes with
    /// the account): users may only update them, under the write rule.
    bool updateOnly = false;
    RowPredicate canRead;   // for ReadRule::Custom
    /// The same rule as SQL over the table's columns (the rows `canRead` passes, no more and no
    /// fewer), or none when the caller reads nothing. A table that has it is read, filtered and
    /// paged in one statement; `readScopeTables` names the other tables that SQL reads.
    std::function<std::optional<SqlClause>(const Caller &)> readScope;
    QStringList readScopeTables;
    RowPredicate canWrite;  // for WriteRule::Custom
    RowCheck check;
    /// Whether each owner's rows, and their bytes, count against the per-user quota of the
    /// service's options: a user's write past it is refused.
    bool quota = false;
    /// Run on a signed-in user's update of a stored row (the service role's pass unchecked).
    ChangeCheck checkChange;
    /// Sets what a signed-in user's write may not choose (a stamp, the author), before the row
    /// rules are checked; the service role's writes are taken as given.
    std::function<void(const Caller &, Json &row)> stampWrite;
    /// Writes that follow from a stored row, inside the same transaction; their changes are
    /// appended for the realtime subscribers.
    std::function<void(RowStore &, const Json &stored, const std::optional<Json> &previous, std::vector<RowChange> &changes)>
        afterWrite;
    /// Removals that follow from a removed row (a user's delete), inside the same transaction;
    /// their changes are appended for the realtime subscribers.
    std::function<void(RowStore &, const Json &removed, std::vector<RowChange> &changes)> afterRemove;
    /// The columns naming the users whose counters give a synced row its `user_seq` (empty: the
    /// owner column). A row shared by several users takes a number above each one's last, so
    /// every one of them pulls it after their own cursor.
    QStringList sequenceUsers;

    const ColumnSpec *column(const QString &name) const;
    bool hasColumn(const QString &name) const { return column(name) != nullptr; }
    QStringList columnNames() const;
    /// Whether `columns`, in any order, are the key.
    bool isKey(const QStringList &columns) const;
    /// Whether `columns`, in any order, are the key or one of the unique sets: the only column
    /// sets a row can collide on.
    bool isUniqueSet(const QStringList &columns) const;
};

class TableRegistry {
public:
    /// Adds or replaces a table; fills in the sync and timestamp columns it asks for.
    void add(TableSpec spec);
    const TableSpec *find(const QString &name) const;
    QStringList names() const;

private:
    std::vector<std::unique_ptr<TableSpec>> _tables;
    QHash<QString, TableSpec *> _byName;
};

/// Whether the caller may read or write the row under the table's rules. The service role
/// passes every rule.
bool canReadRow(const TableSpec &spec, const AccessContext &ctx, const Json &row);
bool canWriteRow(const TableSpec &spec, const AccessContext &ctx, const Json &row);

/// The owner of a row (the owner column's text), empty when the table has none.
QString rowOwner(const TableSpec &spec, const Json &row);

}  // namespace tl::backend
