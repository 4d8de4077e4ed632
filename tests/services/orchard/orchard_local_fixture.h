/*
 * Sets up a throwaway local store and the repositories that read it, as members of one struct that
 * a test declares on its stack. Members are initialised in declaration order, because the database
 * needs the folder and the user id, and the repositories need the database. Rows come in through
 * setDictionary and putTrees, which keep each record as dumped JSON beside its id and wait for the
 * write to finish, so a read that follows sees them.
 */
#pragma once
// A signed-in user's local database in a temporary folder, with the orchard repositories over
// it: trees and dictionary rows are written straight into the local mirror, as the sync would.
#include <QTemporaryDir>

#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_repository.h"
#include "services/sync/local_database.h"
#include "support/coro_test.h"

namespace tl::test {

// The repositories hold a raw database pointer and one captures this, so they must not be used
// after the fixture is gone.
struct OrchardLocalFixture {
    QTemporaryDir folder;
    QString userId = QStringLiteral("00000000-0000-4000-8000-00000000000a");
    std::unique_ptr<LocalDatabase> db = LocalDatabase::atPath(folder.filePath(QStringLiteral("local.db")), userId);
    static QCoro::Task<void> ready(QString) { co_return; }
    // Reads only: no writes reach the sync service here.
    std::shared_ptr<orchard::TreeRepository> trees = std::make_shared<orchard::TreeRepository>(
        db.get(), nullptr, [this] { return std::optional<QString>(userId); }, &ready);
    std::shared_ptr<orchard::SpeciesRepository> species = std::make_shared<orchard::SpeciesRepository>(db.get(), &ready);
    std::shared_ptr<orchard::CultivarRepository> cultivars = std::make_shared<orchard::CultivarRepository>(db.get(), &ready);

    // Without an English name the key is left out of the row, not set to null.
    static Json speciesRow(const QString &id, const QString &canonical, const QString &zh, bool verified,
                           QStringList aliases = {}, std::optional<QString> en = {}) {
        Json row{{"id", id}, {"canonical_name", canonical}, {"display_name_zh", zh}, {"aliases", aliases},
                 {"is_verified", verified}, {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
        if (en) row["display_name_en"] = *en;
        return row;
    }
    // Replaces the table's earlier rows, so a second call does not add to the first. Each row
    // needs a text "id".
    void setDictionary(const char *table, const QList<Json> &rows) {
        QList<LocalDictionaryRowsCompanion> list;
        for (const Json &row : rows)
            list << LocalDictionaryRowsCompanion::insert(QString::fromLatin1(table), fromStd(row["id"].get<std::string>()),
                                                         fromStd(row.dump()));
        runTask(db->replaceDictionary(list, QString::fromLatin1(table)));
    }
    void putTrees(const QList<orchard::TreeEntity> &trees) {
        QList<LocalTreesCompanion> rows;
        for (const auto &t : trees)
            rows << LocalTreesCompanion::insert(t.id, t.userId, fromStd(t.toJson().dump()), t.updatedAt, t.createdAt);
        runTask(db->insertOrReplaceRows(rows));
    }
    // createdOrder is in seconds: 0 and 1 give trees created at 00:00:00 and 00:00:01.
    orchard::TreeEntity tree(const QString &id, std::optional<QString> speciesId, std::optional<QString> cultivar,
                             QDateTime planted, int createdOrder = 0) {
        orchard::TreeEntity t;
        t.id = id;
        t.userId = userId;
        t.plantDate = planted;
        t.speciesId = speciesId;
        t.cultivarName = cultivar;
        t.createdAt = t.updatedAt = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC).addSecs(createdOrder);
        return t;
    }
};

}  // namespace tl::test
