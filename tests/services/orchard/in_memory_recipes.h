/*
 * Stands in for the backend's recipe tables with one list of JSON rows per recipe kind. Tests seed
 * rows with put() or through upsertRow, run the code under test against the repository interface,
 * then inspect the rows, the recorded filters and the write count. Reads build their answers from
 * copies of the rows, and writes change the lists in place. One switch makes saving, deleting and
 * publishing throw before they touch anything, so a failed call leaves the stored rows as they
 * were.
 */
#pragma once
// A recipe repository held in memory, for the recipe tools and the generator: rows in the
// backend's snake_case form, the filters and limits it was asked for, and a save that can be
// made to fail.
#include <QMap>
#include <QUuid>

#include <stdexcept>

#include "services/orchard/recipe_repository.h"
#include "utils/json_fields.h"

namespace tl::test {

class InMemoryRecipes : public orchard::RecipeRepository {
public:
    using RecipeKind = orchard::RecipeKind;
    // The author given to seeded rows and to saved recipes that name none, and the one whose
    // drafts are listed.
    QString me = QStringLiteral("00000000-0000-4000-8000-00000000000a");
    QMap<RecipeKind, QList<Json>> rows;
    QList<orchard::RecipeListFilter> filters;  // every listRows call's filter
    // Counts only saves that got past the failure switch, both inserts and replacements.
    int upserts = 0;
    bool failWrites = false;

    /// A stored row of the kind; `adjust` changes it before it is kept.
    Json &put(RecipeKind kind, const QString &id, bool published, const QString &updatedAt = QStringLiteral("2026-01-01T00:00:00.000Z"),
              Json extra = Json::object()) {
        Json row{{"id", id},           {"author_id", me},          {"title", id},         {"is_published", published},
                 {"created_at", "2025-06-01T00:00:00.000Z"}, {"updated_at", updatedAt}, {"version", 1}};
        // Applied last, so extra can override the defaults as well as add the kind's own columns.
        row.update(extra);
        rows[kind] << row;
        // The reference points into the list: another put() or a save that adds a row of the same
        // kind can move the rows and leave it dangling.
        return rows[kind].last();
    }

    QCoro::Task<QList<Json>> listRows(RecipeKind kind, orchard::RecipeListFilter filter) override {
        filters << filter;
        QList<Json> out;
        // Published rows in the order they were stored, up to the limit. Other criteria of the
        // filter are recorded but do not narrow the result.
        for (const Json &row : rows.value(kind))
            if (row.value("is_published", false) && out.size() < filter.limit) out << row;
        co_return out;
    }
    // Finds drafts as well as published rows; an unknown id gives nullopt and not an error.
    QCoro::Task<std::optional<Json>> getRow(RecipeKind kind, QString id) override {
        for (const Json &row : rows.value(kind))
            if (jsonString(row, "id") == id) co_return std::optional<Json>(row);
        co_return std::nullopt;
    }
    QCoro::Task<QList<Json>> myDraftRows(RecipeKind kind) override {
        QList<Json> out;
        for (const Json &row : rows.value(kind))
            if (!row.value("is_published", false) && jsonString(row, "author_id") == me) out << row;
        co_return out;
    }
    QCoro::Task<Json> upsertRow(RecipeKind kind, orchard::RecipeMeta meta, Json kindColumns) override {
        // Thrown inside the coroutine, so the caller meets it when awaiting the task.
        if (failWrites) throw std::runtime_error("backend refused the write");
        ++upserts;
        using json_fields::isoUtc;
        // An empty id means a new recipe and gets a fresh UUID. Optional fields without a value
        // are stored as null, so their keys are present in the row.
        Json row{{"id", meta.id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : meta.id},
                 {"author_id", meta.authorId.value_or(me)},
                 {"is_anonymous", meta.isAnonymous},
                 {"title", meta.title},
                 {"description", meta.description ? Json(*meta.description) : Json()},
                 {"cover_emoji", meta.coverEmoji},
                 {"applicable_species_ids", meta.applicableSpeciesIds},
                 {"applicable_cultivar_ids", meta.applicableCultivarIds},
                 {"region_codes", meta.regionCodes},
                 {"version", meta.version},
                 {"parent_id", meta.parentId ? Json(*meta.parentId) : Json()},
                 {"is_published", meta.isPublished},
                 {"is_verified", meta.isVerified},
                 {"adoption_count", meta.adoptionCount},
                 {"rating_avg", meta.ratingAvg ? Json(*meta.ratingAvg) : Json()},
                 {"rating_count", meta.ratingCount},
                 {"created_at", isoUtc(meta.createdAt)},
                 {"updated_at", isoUtc(meta.updatedAt)}};
        // The kind's own columns are merged after the shared ones and win where a name occurs in
        // both.
        row.update(kindColumns);
        QList<Json> &list = rows[kind];
        for (Json &existing : list)
            if (existing["id"] == row["id"]) {
                // Replaces the whole row and keeps its place in the list; columns missing from the
                // new row are gone.
                existing = row;
                co_return row;
            }
        list << row;
        co_return row;
    }
    QCoro::Task<void> deleteRecipe(RecipeKind kind, QString id) override {
        if (failWrites) throw std::runtime_error("backend refused the delete");
        // Removing an id that is not there changes nothing and still succeeds.
        rows[kind].removeIf([&](const Json &row) { return jsonString(row, "id") == id; });
        co_return;
    }
    QCoro::Task<void> publishRecipe(RecipeKind kind, QString id) override {
        if (failWrites) throw std::runtime_error("backend refused the publication");
        // Only the flag changes; updated_at and version stay, and an unknown id is passed over
        // silently.
        for (Json &row : rows[kind])
            if (jsonString(row, "id") == id) row["is_published"] = true;
        co_return;
    }
    // Ratings are not kept: rating answers with an empty string, and the list of ratings is always
    // empty.
    QCoro::Task<QString> rate(RecipeKind, qint64, QString, std::optional<QString>, std::optional<QString>) override { co_return QString(); }
    QCoro::Task<QList<orchard::RecipeRating>> listRatings(RecipeKind, QString) override { co_return QList<orchard::RecipeRating>(); }
};

}  // namespace tl::test
