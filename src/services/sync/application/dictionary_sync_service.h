#pragma once
// Mirrors the read-only orchard dictionary (13 backend tables) into local_dictionary_rows. A
// table is fetched whole, and only when the backend's version number for it differs from the
// one stored locally; each table's rows are replaced in one transaction, so readers see the old
// rows or the new ones, never a mix.
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class BackendClient;
class LocalDatabase;

struct DictionaryPullResult {
    std::optional<QString> error;
    QList<QPair<QString, int>> applied;  // table → rows written (0: version unchanged)

    static DictionaryPullResult ok(QList<QPair<QString, int>> applied) { return {std::nullopt, std::move(applied)}; }
    static DictionaryPullResult failed(QString message) { return {std::move(message), {}}; }
    int totalApplied() const;
    int changedTables() const;
    QString toString() const;
};

class DictionarySyncService : public QObject {
    Q_OBJECT
public:
    DictionarySyncService(LocalDatabase *db, BackendClient *client, QObject *parent = nullptr);

    /// The dictionary tables in the order of a pass.
    static const QStringList &tables();
    /// The column that keys a table's rows ("species_id", "cultivar_id" or "id").
    static QString rowKeyOf(const QString &table);

    /// One pass over all tables. Never throws: the first error ends the pass.
    QCoro::Task<DictionaryPullResult> pull();

private:
    LocalDatabase *_db;
    BackendClient *_client;
};

}  // namespace tl
