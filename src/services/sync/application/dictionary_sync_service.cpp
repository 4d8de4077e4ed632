/*
 * Brings the local copy of the dictionary tables up to date in passes: one request reads the
 * backend's version numbers, then the tables are handled one after another in a fixed order. The
 * service holds no progress of its own; the stored version numbers are the only record of what is
 * done. A pass that breaks off therefore keeps the tables it finished, and the next one skips
 * those whose version still matches. Errors reach the caller as a result value.
 */
#include "services/sync/application/dictionary_sync_service.h"

#include <QHash>

#include "services/supabase/backend_client.h"
#include "services/sync/application/sync_table_sinks.h"
#include "services/sync/local_database.h"
#include "utils/json.h"

namespace tl {

int DictionaryPullResult::totalApplied() const {
    int sum = 0;
    for (const auto &[t, n] : applied) sum += n;
    return sum;
}

// Counts the tables with at least one row written: entries of 0, 12 and 3 rows give 2 here and 15
// in totalApplied(). A table replaced by an empty set counts as 0 too.
int DictionaryPullResult::changedTables() const {
    int n = 0;
    for (const auto &[t, count] : applied) n += count > 0 ? 1 : 0;
    return n;
}

QString DictionaryPullResult::toString() const {
    if (error) return QStringLiteral("DictionaryPullResult(error=") + *error + u')';
    return QStringLiteral("DictionaryPullResult(changed=%1 tables, %2 rows)").arg(changedTables()).arg(totalApplied());
}

DictionarySyncService::DictionarySyncService(LocalDatabase *db, BackendClient *client, QObject *parent)
    : QObject(parent), _db(db), _client(client) {}

const QStringList &DictionarySyncService::tables() {
    static const QStringList list{
        QStringLiteral("orchard_species"),          QStringLiteral("orchard_cultivars"),
        QStringLiteral("orchard_pests"),            QStringLiteral("orchard_species_pests"),
        QStringLiteral("orchard_soil_recipes"),     QStringLiteral("orchard_feeding_recipes"),
        QStringLiteral("orchard_pruning_recipes"),  QStringLiteral("orchard_repot_recipes"),
        QStringLiteral("orchard_pest_treatments"),  QStringLiteral("orchard_pest_seasonal_alerts"),
        QStringLiteral("orchard_protocol_bundles"), QStringLiteral("orchard_species_profiles_aggregate"),
        QStringLiteral("orchard_cultivar_profiles_aggregate"),
    };
    return list;
}

QString DictionarySyncService::rowKeyOf(const QString &table) {
    if (table == QLatin1String("orchard_species_profiles_aggregate")) return QStringLiteral("species_id");
    if (table == QLatin1String("orchard_cultivar_profiles_aggregate")) return QStringLiteral("cultivar_id");
    return QStringLiteral("id");
}

namespace {
QString dictionaryRowId(const Json &row, const QString &key) {
    Json v = row.value(toStd(key), Json());
    // An aggregate row whose own key column is missing or null is keyed by its "id" instead.
    if (v.is_null()) v = row.value("id", Json());
    if (v.is_string()) return fromStd(v.get<std::string>());
    return fromStd(v.dump());  // a number as its decimal text; neither value gives "null"
}
}  // namespace

QCoro::Task<DictionaryPullResult> DictionarySyncService::pull() {
    QList<QPair<QString, int>> applied;
    try {
        Json names = Json::array();
        for (const QString &t : tables()) names.push_back(toStd(t));
        auto versionsRequest =
            _client->from(QStringLiteral("orchard_dictionary_versions")).select(QStringLiteral("table_name,version")).in("table_name", names).execute();
        const Json versionRows = co_await std::move(versionsRequest);
        QHash<QString, qint64> remote;
        // An answer that is no array counts as no versions, so every table is skipped and the pass
        // ends well with nothing applied.
        for (const Json &row : versionRows.is_array() ? versionRows : Json::array()) {
            const Json name = row.value("table_name", Json());
            if (!name.is_string()) throw SyncFormatError(QStringLiteral("dictionary version row without a table_name text"));
            remote.insert(fromStd(name.get<std::string>()), syncAsInt(row.value("version", Json())));
        }
        for (const QString &table : tables()) {
            // A table the backend lists no version for keeps its local rows and does not appear in
            // the result.
            if (!remote.contains(table)) continue;
            const qint64 version = remote.value(table);
            auto readLocal = _db->readDictionaryVersion(table);
            const qint64 local = co_await std::move(readLocal);
            // Any difference leads to a fetch, not only a higher number: with 7 stored and 5 on
            // the backend the table is fetched again.
            if (local == version) {
                applied.append({table, 0});
                continue;
            }
            auto rowsRequest = _client->from(table).select(QStringLiteral("*")).execute();
            const Json rows = co_await std::move(rowsRequest);
            QList<LocalDictionaryRowsCompanion> local_rows;
            const QString key = rowKeyOf(table);
            for (const Json &row : rows.is_array() ? rows : Json::array())
                local_rows.append(LocalDictionaryRowsCompanion::insert(table, dictionaryRowId(row, key), fromStd(row.dump())));
            // Counted here because the list is moved away on the next line.
            const int n = int(local_rows.size());
            auto replace = _db->replaceDictionary(std::move(local_rows), table);
            co_await std::move(replace);
            // The version is written only after the rows are in place. If the replacement fails,
            // the old number stays and the next pass fetches the table again; written first, it
            // would mark the old rows as current.
            auto writeVersion = _db->writeDictionaryVersion(table, version);
            co_await std::move(writeVersion);
            applied.append({table, n});
        }
    } catch (const std::exception &e) {
        // The failed result carries only the message: tables finished before the error stay stored
        // but are not reported.
        co_return DictionaryPullResult::failed(QString::fromUtf8(e.what()));
    }
    co_return DictionaryPullResult::ok(std::move(applied));
}

}  // namespace tl
