#pragma once
// Rows of the registered tables. Each table has its own SQLite table ("rest_<name>") with one
// column per registered column and indexes on the key, the owner, `user_seq` and the unique
// column sets; it is created when the table is first used. Rows cross this class as JSON
// objects. Data folders from before kept every row as a JSON document in one table "rows":
// those rows move into the new tables once, with a copy of the old file kept until they have.
#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/sql_query.h"

#include "store/table_registry.h"
#include "utils/json.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tl::backend {

class TransactionStatements;

struct RowChange {
    enum class Type { Insert, Update, Delete };
    QString table;
    Type type = Type::Insert;
    Json record;      // the row after the change (empty for a delete)
    Json oldRecord;   // the row before the change (empty for an insert)
};

class RowStore : public QObject {
    Q_OBJECT
public:
    /// Keeps a copy of the database file ("<file>.before-migration") when it still holds rows
    /// in the old form. Throws when that copy cannot be made.
    RowStore(SQLite::Database &db, const TableRegistry &tables, QObject *parent = nullptr);
    /// A store that only reads, over a read-only connection (of another thread than the
    /// writing store's): it creates and migrates nothing, and serves the tables `readable` finds.
    struct ReadOnly {};
    RowStore(SQLite::Database &db, const TableRegistry &tables, ReadOnly);
    ~RowStore() override;

    SQLite::Database &db() { return _db; }
    /// The connection's transaction and savepoint statements, kept prepared.
    TransactionStatements &transactions() { return *_transactions; }
    /// Finalizes every statement kept prepared on the connection, so that it can close; they are
    /// prepared again as they are next needed.
    void forgetStatements();
    /// The quoted name of a table's SQL table, for SQL that reads another table (a read rule).
    static std::string sqlName(const QString &table);
    const TableRegistry &tables() const { return _tables; }

    /// Every row of the table, or only the rows whose owner column equals `owner`.
    std::vector<Json> scan(const TableSpec &table, const std::optional<QString> &owner = std::nullopt);
    /// The stored row with the same key as `row`.
    std::optional<Json> find(const TableSpec &table, const Json &row);
    /// The key text of a row (its key columns as a JSON array).
    QString keyOf(const TableSpec &table, const Json &row) const;
    /// Whether two rows have the same key, as their key texts compare, without writing them.
    static bool sameKey(const TableSpec &table, const Json &a, const Json &b);

    /// Fills the columns an insert left out with their defaults, after the columns given (in
    /// the order of the table's columns).
    Json withDefaults(const TableSpec &table, Json row, const Caller &caller);
    /// The table's column names as a row's JSON keys, in the table's order.
    const std::vector<std::string> &columnKeys(const TableSpec &table) { return sqlOf(table).keys; }
    /// Writes a row (insert or replace by key), stamping `updated_at` unless given and, for
    /// synced tables, the owner's next `user_seq`. Returns the row as stored. A `newKey` row
    /// (its key drawn by the store just now) is only inserted: should a row with that key exist
    /// after all, the write fails rather than replacing it.
    /// `place` is the rowid where `previous` was found within the same transaction, when known:
    /// the row is then rewritten there without looking its key up again (it still must hold the
    /// key; a row gone or replaced meanwhile is written by its key, as without a place).
    Json write(const TableSpec &table, Json row, const std::optional<Json> &previous, bool keepUpdatedAt, bool newKey = false,
               std::optional<qint64> place = std::nullopt);
    /// A new row as its cells, in the order of the table's columns: each points at a value of the
    /// request's body, bound where it lies (no row object is made for a bulk insert), or at one
    /// made for the row; null for a column left null.
    using Cells = std::vector<const Json *>;
    /// The value a column takes when an insert leaves it out. `now` is filled on first use, so
    /// that every column stamped by one call to this for a row (or a request) holds one time.
    Json defaultOf(ColumnDefault kind, Json &now, const Caller &caller);
    /// The new rows of one bulk insert into one table, written from their cells (below).
    class NewRows;
    void remove(const TableSpec &table, const Json &row);

    /// A user's rows in a table that keeps a quota, and the bytes of their text (what the quota
    /// counts). Kept up to date by every write and removal; counted from the rows once.
    struct Usage {
        qint64 rows = 0;
        qint64 bytes = 0;
    };
    Usage usage(const TableSpec &table, const QString &owner);
    /// The bytes a row counts for: the text of its text, JSON and byte columns.
    static qint64 rowBytes(const TableSpec &table, const Json &row);

    /// The next sequence number of a user's synced rows: higher than every one before.
    qint64 nextUserSeq(const QString &userId);
    /// The next number above the last of every one of the users, which all of them then hold.
    qint64 nextSharedSeq(const QStringList &userIds);

    /// While it lives, the sequence numbers of a transaction's writes are handed out from
    /// memory, and `store` writes each user's last one once, just before the commit, rather
    /// than once per row. Numbers handed out and not stored (the writes failed) are forgotten.
    class SequenceBatch {
    public:
        explicit SequenceBatch(RowStore &rows);
        ~SequenceBatch();
        SequenceBatch(const SequenceBatch &) = delete;
        SequenceBatch &operator=(const SequenceBatch &) = delete;
        void store();

    private:
        RowStore &_rows;
        bool _owner;  // false inside another batch, which stores the numbers
    };

    /// Inserts a row from server code (defaults applied, no access rules). Throws on a
    /// key conflict.
    Json insertAsService(const QString &table, Json row);

    /// The rows passing `where` (SQL over the table's columns), in `orderBy` order (SQL
    /// terms; empty for insertion order), paged. With `maxBytes`, the rows stop before the one
    /// whose values of `measured` (empty: every column) would take their bytes past it (the
    /// first row comes however large).
    std::vector<Json> select(const TableSpec &table, const SqlClause &where, const std::string &orderBy = {},
                             std::optional<qint64> limit = std::nullopt, std::optional<qint64> offset = std::nullopt,
                             qint64 maxBytes = 0, const QStringList &measured = {});
    /// The same rows as `select`, written straight from their columns as the JSON array text
    /// that writing out select's documents gives; `rowCount` is set to their number. With
    /// `maxBytes`, the text stops before the row that would take it past that (the first row
    /// comes however large).
    QByteArray selectJsonArray(const TableSpec &table, const SqlClause &where, const std::string &orderBy,
                               std::optional<qint64> limit, std::optional<qint64> offset, qint64 &rowCount, qint64 maxBytes = 0);
    /// The rows passing a where clause that is the same text for every request of one shape, in
    /// insertion order: its statement is kept with the table's under `shape` (made from `where` the
    /// first time, dropped when the table changes) and bound with `args`, which must match what
    /// `where` gives. The writes that find their rows by one column would otherwise spell out and
    /// look up one long statement each time. With `places`, each row's rowid is added there.
    std::vector<Json> selectKept(const TableSpec &table, const std::string &shape, const std::function<SqlClause()> &where,
                                 const std::vector<SqlArg> &args, std::vector<qint64> *places = nullptr);
    qint64 count(const TableSpec &table, const SqlClause &where);
    /// The first row, other than the one with `self`'s key, whose `columns` equal the row's;
    /// a null equals nothing.
    std::optional<Json> findEqual(const TableSpec &table, const Json &row, const QStringList &columns,
                                  const Json *self = nullptr);

    /// Creates the table's SQL table, its missing columns and indexes, and moves its rows of
    /// the old form. Cheap once done; call it outside transactions.
    void prepare(const TableSpec &table);
    /// Whether the table can be read as it is registered: prepared, or for a read-only store,
    /// made with every registered column by the writing store.
    bool readable(const TableSpec &table);
    /// Prepares every registered table; once no row of the old form is left, drops the old
    /// table and the copy of the file.
    void migrateLegacyRows();

    /// Announces committed changes to realtime subscribers, in order; the changes of one
    /// request go together, so that what every delivery asks first is asked once for them all.
    /// While publishes are held, the changes are kept in the holder instead (moved there when
    /// given to keep: a bulk write's rows are not copied).
    void publish(const std::vector<RowChange> &changes) {
        if (changes.empty()) return;
        if (_heldPublishes) _heldPublishes->push_back(changes);
        else emit rowsChanged(changes);
    }
    void publish(std::vector<RowChange> &&changes) {
        if (changes.empty()) return;
        if (_heldPublishes) _heldPublishes->push_back(std::move(changes));
        else emit rowsChanged(changes);
    }
    /// Keeps what is published in `held` (none: announces it again): within a shared transaction,
    /// a request's changes are committed only when the transaction is, and announced then.
    void holdPublishes(std::vector<std::vector<RowChange>> *held) { _heldPublishes = held; }
    std::vector<std::vector<RowChange>> *heldPublishes() const { return _heldPublishes; }
    void publish(const RowChange &change) { publish(std::vector<RowChange>{change}); }
    /// A prepared query kept for reuse by its text, reset and with its bindings cleared; a fresh
    /// one while the kept one is still in use. A query that reads is reset once read, so that it
    /// holds no read past its use.
    std::shared_ptr<SQLite::Statement> reusableQuery(const std::string &sql);
    /// Whether changes published now reach anyone: a receiver of rowsChanged that takes every
    /// change, or the one set by `hearsOnlyWhen` while it says it listens. Changes nobody hears
    /// need not be kept: a bulk write frees each row as soon as it is stored.
    bool changesHeard() const;
    /// Marks a receiver of rowsChanged (the realtime hub) that takes changes only while `listening`
    /// says so; none when it has gone.
    void hearsOnlyWhen(std::function<bool()> listening) { _listeningWhen = std::move(listening); }

signals:
    void rowsChanged(const std::vector<tl::backend::RowChange> &changes);
    /// The service is stopping (the store and every part of the service still usable): work
    /// still running on the store ends itself now.
    void closing();

protected:
    /// Keep count of rowsChanged's receivers: asking Qt for them by the signal's text took a tenth
    /// of a small write's time.
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    /// An update of a stored row at its rowid: the columns it sets, by their place.
    struct PlacedUpdate {
        SQLite::Statement *query = nullptr;  // owned by `_statements`
        std::vector<int> columns;
    };
    /// The SQL texts of a table's statements, made once per shape of the table (its columns and
    /// key): the bulk paths would otherwise spell them out again for every row.
    struct TableSql {
        QStringList columns;
        QStringList key;
        std::vector<std::string> keys;  // the columns' names as JSON keys, in order
        std::string owner;              // the owner column's JSON key ("" when none)
        bool stampsCreated = false;     // has "created_at"
        bool stampsUpdated = false;     // has "updated_at"
        std::string columnList;  // the columns, quoted, in order
        std::string upsert;      // insert or replace by key, one parameter per column
        std::string insert;      // insert only, one parameter per column
        std::string findByKey;   // every column of the row with the key, one parameter per key column
        // Every column but the key's of the row with the key: the columns not keyed first, one
        // parameter each, then one per key column. Empty for a table without a key.
        std::string updateByKey;
        std::vector<int> updatedColumns;  // the columns it sets, by their place
        // Of updatedColumns, by their place in it: those an index other than the key's holds (the
        // owner's, the sequence's, a unique set's). One whose value stays is left out of an update,
        // so that its index entries are not written again (a page of the log each).
        std::vector<size_t> indexedUpdates;
        /// The updates of a stored row by its rowid and key, by which of indexedUpdates they leave
        /// out (a bit each).
        std::unordered_map<uint64_t, PlacedUpdate> updateAtPlace;
        int ownerIndex = -1;     // the columns the store fills in a new row, by their place
        int updatedIndex = -1;
        int seqIndex = -1;
        // Kept for every row a bulk write binds, made on first use (owned by `_statements`).
        SQLite::Statement *upsertQuery = nullptr;
        SQLite::Statement *insertQuery = nullptr;
        SQLite::Statement *findQuery = nullptr;
        SQLite::Statement *updateQuery = nullptr;
        std::vector<SQLite::Statement *> batchInserts;  // insert of as many rows as the place, for NewRows
        std::vector<std::string> jsonKeys;  // `"name":` per column, as a row's JSON text starts each
        /// The statements of selectKept, by their shapes: as many as the table's shapes of request.
        std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> keptSelects;
    };
    TableSql &sqlOf(const TableSpec &table);
    /// The next sequence number of a user within a sequence batch.
    qint64 nextBatchSeq(const std::string &userId);
    qint64 storedSeq(const std::string &userId);
    std::string sqlTable(const TableSpec &table);
    /// The columns of an index in order; empty when there is no such index.
    QStringList indexColumns(const QString &indexName);
    /// A row from the statement's columns from `first` on, the table's columns in order; `keys`
    /// are their names as the row's keys.
    static Json readRow(const TableSpec &table, const std::vector<std::string> &keys, SQLite::Statement &q, int first);
    /// The prepared, bound statement of `select`.
    std::shared_ptr<SQLite::Statement> selectStatement(const TableSpec &table, const SqlClause &where, const std::string &orderBy,
                                                       std::optional<qint64> limit, std::optional<qint64> offset);
    void upsert(const TableSpec &table, const Json &row, bool insertOnly = false);
    /// Rewrites the stored row with the key of `row` in place; false when there is none. With
    /// `place`, only the row at that rowid, and only while it holds that key; columns of an index
    /// whose values `previous` holds already are left as they are.
    bool updateInPlace(const TableSpec &table, const Json &row, const Json &previous, std::optional<qint64> place);
    /// Adds to the owner's usage of a table that keeps a quota.
    void addUsage(const TableSpec &table, const Json &row, int sign);
    /// A prepared statement kept for reuse, reset and with its bindings cleared.
    SQLite::Statement &cached(const std::string &sql);
    /// The same, remembered in `slot` so that a statement used for every row is not looked up by
    /// its text each time.
    SQLite::Statement &cached(SQLite::Statement *&slot, const std::string &sql);
    void migrateLegacy(const TableSpec &table);
    void finishLegacy();

    SQLite::Database &_db;
    const TableRegistry &_tables;
    std::unique_ptr<TransactionStatements> _transactions;
    QHash<QString, QStringList> _prepared;   // table name -> the columns and key it was prepared with
    std::unordered_map<QString, TableSql> _sql;  // table name -> its statements' texts (kept in place)
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> _statements;
    /// Within a sequence batch: each user's last number handed out, not yet stored.
    std::optional<std::unordered_map<std::string, qint64>> _batchSeqs;
    /// The queries of selects and counts: a client repeats a few shapes of query, and preparing
    /// one costs more than a lookup by key. Their texts follow the clients' filters, so only so
    /// many are kept.
    std::unordered_map<std::string, std::shared_ptr<SQLite::Statement>> _queries;
    /// The last caller whose id `withDefaults` wrote, and that id as UTF-8.
    QString _callerIdOf;
    std::string _callerIdText;
    std::vector<std::vector<RowChange>> *_heldPublishes = nullptr;
    std::function<bool()> _listeningWhen;
    mutable std::atomic<int> _changeReceivers{0};  // connections of rowsChanged
    mutable std::atomic<bool> _recount{false};     // a disconnection may have ended several
    bool _legacy = false;
    bool _readOnly = false;
    QString _backupPath;
};

/// The new rows of one bulk insert into one table, written from their cells. What the store
/// needs for every row (the table's statements and column names, the defaults that are the
/// same for every row of the request: the caller's id, constants) is looked up once for them
/// all. It lives no longer than the request, and the table is not changed meanwhile.
class RowStore::NewRows {
public:
    /// `rowsSent`: how many rows the request holds (a few go in one by one).
    NewRows(RowStore &rows, const TableSpec &table, const Caller &caller, size_t rowsSent);
    ~NewRows();
    NewRows(const NewRows &) = delete;
    NewRows &operator=(const NewRows &) = delete;

    /// The table's column names as a row's JSON keys, in the table's order.
    const std::vector<std::string> &keys() const { return _sql.keys; }
    /// The caller's id as UTF-8 (empty when anonymous).
    const std::string &callerId() const { return _callerId; }
    /// The value column `i` takes when a row leaves it out, as `defaultOf` gives it: one shared
    /// by every row, or one made in `made` (the row's cell of that column). `now` is the row's
    /// time, drawn by its first stamp (`nowDrawn` false until then).
    const Json *defaultCell(size_t i, Json &made, Json &now, bool &nowDrawn);
    /// Whether a row with the key of `cells` is stored.
    bool holdsKey(const Cells &cells);
    /// Inserts a new row of a table numbered by its owner alone (no `sequenceUsers`) and keeping
    /// no quota, from its cells: what `write` does for such a row, without a row object.
    /// `newKey` as write's. A row of a new key may wait, copied, to be stored with the rows after
    /// it by one statement: `flush` stores the rows waiting, and must be called before the
    /// table is read or written otherwise, and before the commit.
    void insert(Cells &cells, bool newKey);
    void flush();

private:
    RowStore &_rows;
    const TableSpec &_table;
    TableSql &_sql;
    std::string _callerId;
    std::vector<Json> _shared;    // per column: its default when every row takes the same one
    std::vector<char> _isShared;  // per column: whether _shared holds it
    // Made on first use; each is reset after every row, and its values let go of at the end.
    SQLite::Statement *_find = nullptr;
    SQLite::Statement *_insert = nullptr;
    SQLite::Statement *_upsert = nullptr;
    Json _stamp, _seq;  // a row's cells the store fills
    // Rows of new keys go in by a statement of this many rows: SQLite then opens the table and
    // its indexes once for them all, and spends about 30 % less per row than a statement each.
    size_t _batchRows = 1;
    std::vector<Json> _waiting;  // the cells of the rows waiting, row after row (made on first use)
    size_t _waitingRows = 0;
};

}  // namespace tl::backend
