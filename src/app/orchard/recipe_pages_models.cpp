/*
 * Backs the recipe pages: one recipe's details, its rating sheet, the browser, the editor and a
 * tree's selected recipes. ensureRecipeViews defines cached loaders over the repository; the
 * models that show recipes peek at the cache in recomputeNow, copy what they find into fields and
 * list rows, and emit changed. Actions run as guarded coroutines that write through the services
 * and report by toast, signal or error text. A model's life has to be tested after an await,
 * because its page can close in between. The editor sends its free text through the parser and
 * recipeToSave before storing it.
 */
#include "app/orchard/recipe_pages_models.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/orchard/bundle_model.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/recipe_text.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

// An unknown kind text reads as soil, both for page properties and for kinds taken from cache
// keys.
RecipeKind kindFromText(const QString &text) { return tryRecipeKindFromDbValue(text).value_or(RecipeKind::soil); }

QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
QString wholeNumber(double v) { return QString::number(qint64(std::round(v))); }

template <typename T>
void append(QList<AnyRecipe> &out, const QList<T> &recipes) {
    for (const T &r : recipes) out << r;
}

// Parameters are taken by value: the coroutine may still run after the caller's own variables are
// gone, and the shared pointer keeps the repository alive across the awaits.
QCoro::Task<QList<AnyRecipe>> listCommunity(std::shared_ptr<RecipeRepository> repo, RecipeKind kind, RecipeListFilter filter) {
    QList<AnyRecipe> out;
    switch (kind) {
    case RecipeKind::soil: append(out, co_await repo->listSoilRecipes(filter)); break;
    case RecipeKind::feeding: append(out, co_await repo->listFeedingRecipes(filter)); break;
    case RecipeKind::pruning: append(out, co_await repo->listPruningRecipes(filter)); break;
    case RecipeKind::repot: append(out, co_await repo->listRepotRecipes(filter)); break;
    }
    co_return out;
}

// Drafts come from their own queries, without a filter; the result is taken as the user's own, and
// mergeMyRecipes does not check its authors.
QCoro::Task<QList<AnyRecipe>> listMyDrafts(std::shared_ptr<RecipeRepository> repo, RecipeKind kind) {
    QList<AnyRecipe> out;
    switch (kind) {
    case RecipeKind::soil: append(out, co_await repo->myDraftSoilRecipes()); break;
    case RecipeKind::feeding: append(out, co_await repo->myDraftFeedingRecipes()); break;
    case RecipeKind::pruning: append(out, co_await repo->myDraftPruningRecipes()); break;
    case RecipeKind::repot: append(out, co_await repo->myDraftRepotRecipes()); break;
    }
    co_return out;
}

// The kind chooses the query, so an id looked up under another kind is not searched for elsewhere.
// A recipe not found breaks out to the one empty return at the end.
QCoro::Task<std::optional<AnyRecipe>> getRecipe(std::shared_ptr<RecipeRepository> repo, RecipeKind kind, QString id) {
    switch (kind) {
    case RecipeKind::soil: if (auto r = co_await repo->getSoilRecipe(id)) co_return AnyRecipe(*r); break;
    case RecipeKind::feeding: if (auto r = co_await repo->getFeedingRecipe(id)) co_return AnyRecipe(*r); break;
    case RecipeKind::pruning: if (auto r = co_await repo->getPruningRecipe(id)) co_return AnyRecipe(*r); break;
    case RecipeKind::repot: if (auto r = co_await repo->getRepotRecipe(id)) co_return AnyRecipe(*r); break;
    }
    co_return std::nullopt;
}

// Gives back the record the repository returns, not the one passed in; save() reads the id from
// it, which matters for a new recipe whose own id was still empty.
QCoro::Task<AnyRecipe> upsertRecipe(std::shared_ptr<RecipeRepository> repo, AnyRecipe recipe) {
    if (auto *r = std::get_if<SoilRecipe>(&recipe)) co_return AnyRecipe(co_await repo->upsertSoilRecipe(*r));
    if (auto *r = std::get_if<FeedingRecipe>(&recipe)) co_return AnyRecipe(co_await repo->upsertFeedingRecipe(*r));
    if (auto *r = std::get_if<PruningRecipe>(&recipe)) co_return AnyRecipe(co_await repo->upsertPruningRecipe(*r));
    co_return AnyRecipe(co_await repo->upsertRepotRecipe(std::get<RepotRecipe>(recipe)));
}

/// Every list that can show a recipe of the kind: the user's, the community's, and the recipe.
void invalidateKindLists(OrchardViews &views, RecipeKind kind, const QString &recipeId = {}) {
    // The user's list is cached per kind, so one key is enough; the community list has an entry
    // per cultivar and species pair, and the recipe may be in several of them, so all go. An empty
    // id skips the single recipe.
    views.cache().invalidate(views::myRecipesForKind, recipeKindDbValue(kind));
    views.cache().invalidateAll(communityListName(kind));
    if (!recipeId.isEmpty()) views.cache().invalidate(views::recipeById, views::recipeKey(recipeId, recipeKindDbValue(kind)));
}

// Gives null both while nothing is loaded and when the cached type is not T, so T has to match the
// loader's type exactly, optional included. The pointer refers to what the view holds, which is
// why callers keep the view in a named variable.
template <typename T>
const T *viewValue(const KeyedViewCache::View &view) {
    return view.value ? std::any_cast<T>(&*view.value) : nullptr;
}

// The tone is either a name such as "green", as the detail page passes, or a colour such as
// "#16A34A", as the cards do.
QVariantMap chip(const QString &text, const QString &tone) { return {{QStringLiteral("text"), text}, {QStringLiteral("tone"), tone}}; }

QVariantMap row(const QString &type, std::initializer_list<std::pair<const char *, QVariant>> fields = {}) {
    QVariantMap m{{QStringLiteral("type"), type}};
    for (const auto &[k, v] : fields) m.insert(QString::fromLatin1(k), v);
    return m;
}

}  // namespace

QString localDateText(const QDateTime &time) {
    // Converts to local time before taking the date: 20:00 UTC already belongs to the next day in
    // a UTC+8 zone.
    const QDate d = time.toLocalTime().date();
    return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month(), 2, 10, QLatin1Char('0')).arg(d.day(), 2, 10, QLatin1Char('0'));
}

// The two specific errors are tested before their base TlError; in the other order they would lose
// the "Exception: " prefix. An exception of any other type gives its what() read as UTF-8.
QString failureText(const std::exception &error) {
    if (dynamic_cast<const StateError *>(&error) || dynamic_cast<const ArgumentError *>(&error))
        return QStringLiteral("Exception: ") + static_cast<const TlError &>(error).message();
    if (const auto *tl = dynamic_cast<const TlError *>(&error)) return tl->message();
    return QString::fromUtf8(error.what());
}

// Joins three parts, the middle one empty: cultivar "c1" and species "s1" give "c1||s1". The
// community loader splits it again by position, so the order and the number of separators have to
// stay in step with it.
QString communityKey(const std::optional<QString> &cultivarId, const std::optional<QString> &speciesId) {
    return cultivarId.value_or(QString()) + u'|' + u'|' + speciesId.value_or(QString());
}

QString communityListName(RecipeKind kind) { return recipeKindDbValue(kind) + QStringLiteral("RecipesProvider"); }

QList<AnyRecipe> mergeMyRecipes(const QList<AnyRecipe> &drafts, const QList<AnyRecipe> &published, const std::optional<QString> &userId) {
    QList<AnyRecipe> out;
    QSet<QString> seen;
    // Drafts are added first, so a recipe found in both parts stays in its draft form and the
    // published copy is dropped by id. Each part is sorted newest first by itself, hence an old
    // draft still stands above a recently published recipe.
    auto add = [&](const QList<AnyRecipe> &part, bool mineOnly) {
        QList<AnyRecipe> kept;
        for (const AnyRecipe &r : part) {
            const RecipeMeta &m = recipeMetaOf(r);
            // Without a signed-in user nothing published is kept; the test on userId also stops a
            // recipe without an author from matching a missing user.
            if (mineOnly && (!userId || m.authorId != userId)) continue;
            if (seen.contains(m.id)) continue;
            seen.insert(m.id);
            kept << r;
        }
        std::stable_sort(kept.begin(), kept.end(),
                         [](const AnyRecipe &a, const AnyRecipe &b) { return recipeMetaOf(a).updatedAt > recipeMetaOf(b).updatedAt; });
        out << kept;
    };
    add(drafts, false);
    add(published, true);
    return out;
}

void ensureRecipeViews(OrchardViews &views) {
    KeyedViewCache &cache = views.cache();
    // One view stands for all: they are defined together below, so repeated calls from the models
    // cost one lookup.
    if (cache.isDefined(views::recipeById)) return;
    // Held weakly so that the loaders kept in the cache do not keep the repository alive. It is
    // locked anew at each load, and a load after it is gone fails with the error below.
    std::weak_ptr<RecipeRepository> recipes = views.recipes();
    auto repository = [recipes] {
        auto repo = recipes.lock();
        if (!repo) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
        return repo;
    };
    cache.defineFuture(views::recipeById, [repository](QString key) -> QCoro::Task<std::any> {
        // The key is the id and the kind joined by a bar. Taking all but the last part as the id
        // lets an id contain a bar itself.
        const QString id = key.section(u'|', 0, -2);
        // Named locals: GCC 12 destroys temporaries made in an awaited call's arguments twice.
        auto repo = repository();
        const RecipeKind kind = kindFromText(key.section(u'|', -1));
        // An empty optional is cached as a value too; the detail page tells it apart from a load
        // still running and shows "missing".
        std::optional<AnyRecipe> recipe = co_await getRecipe(repo, kind, id);
        co_return std::any(std::move(recipe));
    });
    QPointer<OrchardViews> owner(&views);
    // The lists read the dictionary's copy, which a new device has only after its first pull.
    auto dictionaryReady = [owner](RecipeKind kind) -> QCoro::Task<void> {
        if (!owner) co_return;
        auto waiting = owner->dictionaryReady(recipeKindTable(kind));
        co_await std::move(waiting);
    };
    cache.defineFuture(views::myRecipesForKind, [repository, owner, dictionaryReady](QString kind) -> QCoro::Task<std::any> {
        const RecipeKind k = kindFromText(kind);
        auto waiting = dictionaryReady(k);
        co_await std::move(waiting);
        auto repo = repository();
        const std::optional<QString> userId = owner ? owner->currentUserId() : std::nullopt;
        // Both parts at once, joined when both are in.
        auto drafts = listMyDrafts(repo, k);
        QList<AnyRecipe> published;
        if (userId) {
            const RecipeListFilter everything{std::nullopt, std::nullopt, std::nullopt, 500};
            published = co_await listCommunity(repo, k, everything);
        }
        // The draft query was started above and has been running since; this only collects its
        // result.
        const QList<AnyRecipe> draftList = co_await std::move(drafts);
        co_return std::any(mergeMyRecipes(draftList, published, userId));
    });
    for (RecipeKind kind : allRecipeKinds()) {
        cache.defineFuture(communityListName(kind), [repository, kind, dictionaryReady](QString key) -> QCoro::Task<std::any> {
            auto waiting = dictionaryReady(kind);
            co_await std::move(waiting);
            auto part = [&](int i) {
                // Section 0 is the cultivar, 1 is left empty by communityKey and 2 is the species.
                // An empty section becomes none, so "||s1" filters by species alone and "||" by
                // neither.
                const QString v = key.section(u'|', i, i);
                return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
            };
            auto repo = repository();
            const RecipeListFilter filter{part(2), part(0), part(1)};
            QList<AnyRecipe> list = co_await listCommunity(repo, kind, filter);
            co_return std::any(std::move(list));
        });
    }
}

QString recipeSubtitle(const AnyRecipe &recipe) {
    return std::visit(
        [](const auto &r) -> QString {
            using T = std::decay_t<decltype(r)>;
            // Optional values add their part only when known: three components with a lower pH of
            // 4.5 give "3 种配料 · pH 4.5", without it "3 种配料". The last branch is the repot recipe
            // by elimination.
            if constexpr (std::is_same_v<T, SoilRecipe>)
                return QString::number(r.components.size()) + QStringLiteral(" 种配料") + (r.phMin ? QStringLiteral(" · pH ") + oneDecimal(*r.phMin) : QString());
            else if constexpr (std::is_same_v<T, FeedingRecipe>)
                return QString::number(r.phases.size()) + QStringLiteral(" 个阶段") +
                       (r.totalCycleDays ? QStringLiteral(" · ") + QString::number(*r.totalCycleDays) + QStringLiteral("天") : QString());
            else if constexpr (std::is_same_v<T, PruningRecipe>)
                return QString::number(r.seasons.size()) + QStringLiteral(" 个季节") +
                       (r.maxIntensity ? QStringLiteral(" · 最高 ") + pruneIntensityDisplayName(*r.maxIntensity) : QString());
            else
                return QString::number(r.procedureSteps.size()) + QStringLiteral(" 个步骤") +
                       (r.cycleMonths ? QStringLiteral(" · 每 ") + QString::number(*r.cycleMonths) + QStringLiteral(" 月") : QString());
        },
        recipe);
}

// Cuts lists short for a card, at four components or at three phases or seasons, without marking
// the cut. Phases are joined by line breaks and the parts of the other kinds by dots, so only
// feeding needs a line per entry.
QString recipePreview(const AnyRecipe &recipe) {
    return std::visit(
        [](const auto &r) -> QString {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, SoilRecipe>) {
                if (r.components.isEmpty()) return QStringLiteral("(未填组分)");
                QStringList parts;
                for (const SoilComponent &c : r.components.mid(0, 4)) parts << c.name + u' ' + wholeNumber(c.ratio * 100) + u'%';
                QString text = parts.join(QStringLiteral(" · "));
                if (r.phMin && r.phMax) text += QStringLiteral("  ·  pH ") + oneDecimal(*r.phMin) + u'-' + oneDecimal(*r.phMax);
                return text;
            } else if constexpr (std::is_same_v<T, FeedingRecipe>) {
                if (r.phases.isEmpty()) return QStringLiteral("(无阶段)");
                QStringList lines;
                for (const FeedingPhase &p : r.phases.mid(0, 3)) {
                    QStringList npk;
                    for (qint64 n : p.npk) npk << QString::number(n);
                    lines << p.name + QStringLiteral(": ") + npk.join(u'-') +
                                 (p.freqDays ? QStringLiteral(" 每 ") + QString::number(*p.freqDays) + QStringLiteral("天") : QString());
                }
                return lines.join(u'\n');
            } else if constexpr (std::is_same_v<T, PruningRecipe>) {
                if (r.seasons.isEmpty()) return QStringLiteral("(无季节计划)");
                QStringList parts;
                for (const PruningSeason &s : r.seasons.mid(0, 3)) {
                    QStringList months;
                    for (qint64 m : s.months) months << QString::number(m);
                    // The space before the intensity would be left at the end of a season without
                    // one; the trim below removes it. Months 12, 1 and 2 read "12,1,2月".
                    const QString text = s.name + (months.isEmpty() ? QString() : months.join(u',') + QStringLiteral("月")) + u' ' +
                                         (s.intensity ? QStringLiteral("· ") + pruneIntensityName(*s.intensity) : QString());
                    parts << text.trimmed();
                }
                return parts.join(QStringLiteral(" · "));
            } else {
                QStringList parts;
                if (r.cycleMonths) parts << QStringLiteral("每 ") + QString::number(*r.cycleMonths) + QStringLiteral(" 个月");
                if (r.fromPotDiameterCm && r.toPotDiameterCm)
                    parts << wholeNumber(*r.fromPotDiameterCm) + QStringLiteral("→") + wholeNumber(*r.toPotDiameterCm) + QStringLiteral(" cm");
                if (!r.triggers.isEmpty()) parts << QString::number(r.triggers.size()) + QStringLiteral(" 个触发条件");
                return parts.isEmpty() ? QStringLiteral("(按需换盆)") : parts.join(QStringLiteral(" · "));
            }
        },
        recipe);
}

QString recipeBodyTitle(RecipeKind kind) {
    switch (kind) {
    case RecipeKind::soil: return QStringLiteral("配土组成");
    case RecipeKind::feeding: return QStringLiteral("肥水阶段");
    case RecipeKind::pruning: return QStringLiteral("季节性修剪");
    case RecipeKind::repot: return QStringLiteral("换盆流程");
    }
    return {};
}

// Flattens a recipe of any kind into a list of maps, whose "type" entry says how a row is to be
// read: "kv", "inline", "phase", "season", "line", "step", a heading or a spacer. A new type or
// field name has to be known to the page that shows the rows.
QVariantList recipeBodyRows(const AnyRecipe &recipe) {
    QVariantList rows;
    auto inlineRow = [&](const QString &label, const QString &value) { rows << row("inline", {{"label", label}, {"value", value}}); };
    auto yesNo = [](bool v) { return v ? QStringLiteral("是") : QStringLiteral("否"); };
    std::visit(
        [&](const auto &r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, SoilRecipe>) {
                for (const SoilComponent &c : r.components)
                    rows << row("kv", {{"label", c.name}, {"value", wholeNumber(c.ratio * 100) + u'%'}, {"notes", c.notes.value_or(QString())}});
                rows << row("divider");
                QString ph = QStringLiteral("—");
                // A range needs two different bounds; 5.0 and 5.0, or one bound alone, read "5.0",
                // and neither gives the dash.
                if (r.phMin && r.phMax && *r.phMin != *r.phMax) ph = oneDecimal(*r.phMin) + u'-' + oneDecimal(*r.phMax);
                else if (r.phMin || r.phMax) ph = oneDecimal(r.phMin ? *r.phMin : *r.phMax);
                inlineRow(QStringLiteral("pH"), ph);
                inlineRow(QStringLiteral("排水度"), r.drainageLevel ? QString::number(*r.drainageLevel) + QStringLiteral("/5") : QStringLiteral("—"));
                inlineRow(QStringLiteral("有机友好"), yesNo(r.organicFriendly));
            } else if constexpr (std::is_same_v<T, FeedingRecipe>) {
                for (const FeedingPhase &p : r.phases) {
                    QStringList npk;
                    for (qint64 n : p.npk) npk << QString::number(n);
                    // feedingFromJson lets lists of any length through, so the chip shows the
                    // numbers only when there are exactly three and a dash otherwise.
                    QVariantList chips{chip(QStringLiteral("NPK ") + (p.npk.size() == 3 ? npk.join(u'-') : QStringLiteral("—")), QStringLiteral("green"))};
                    if (p.freqDays) chips << chip(QStringLiteral("每 ") + QString::number(*p.freqDays) + QStringLiteral(" 天"), QStringLiteral("blue"));
                    if (p.doseG) chips << chip(oneDecimal(*p.doseG) + QStringLiteral(" g"), QStringLiteral("slate"));
                    rows << row("phase", {{"name", p.name}, {"chips", chips}, {"notes", p.notes.value_or(QString())}});
                }
                if (r.totalCycleDays) {
                    rows << row("space");
                    inlineRow(QStringLiteral("周期"), QString::number(*r.totalCycleDays) + QStringLiteral(" 天"));
                }
                inlineRow(QStringLiteral("叶面喷施"), yesNo(r.foliarSpray));
            } else if constexpr (std::is_same_v<T, PruningRecipe>) {
                for (const PruningSeason &s : r.seasons) {
                    QStringList months;
                    for (qint64 m : s.months) months << QString::number(m) + QStringLiteral("月");
                    const QString goals = s.goals.isEmpty() ? QString() : QStringLiteral("目标: ") + s.goals.join(QStringLiteral("、"));
                    const QString techniques =
                        s.techniques.isEmpty() ? QString() : QStringLiteral("技法: ") + s.techniques.join(QStringLiteral("、"));
                    rows << row("season", {{"name", s.name},
                                           {"months", months.join(QStringLiteral(" / "))},
                                           {"intensity", s.intensity ? pruneIntensityDisplayName(*s.intensity) : QString()},
                                           {"goals", goals},
                                           {"techniques", techniques}});
                }
            } else {
                if (r.cycleMonths) inlineRow(QStringLiteral("周期"), QStringLiteral("每 ") + QString::number(*r.cycleMonths) + QStringLiteral(" 个月"));
                if (r.fromPotDiameterCm && r.toPotDiameterCm)
                    inlineRow(QStringLiteral("盆径"), QString::number(*r.fromPotDiameterCm, 'f', 0) + QStringLiteral(" → ") +
                                                         QString::number(*r.toPotDiameterCm, 'f', 0) + QStringLiteral(" cm"));
                rows << row("space");
                if (!r.triggers.isEmpty()) {
                    rows << row("heading", {{"text", QStringLiteral("触发条件")}});
                    for (const RepotTrigger &t : r.triggers) {
                        // The value as a real number: whole numbers keep one decimal zero.
                        QString value;
                        // 18 gives "18.0" and 2.5 gives "2.5"; other reals use the default format
                        // with six significant digits.
                        if (t.value) value = *t.value == std::trunc(*t.value) ? QString::number(*t.value, 'f', 1) : QString::number(*t.value);
                        rows << row("line", {{"text", QStringLiteral("· ") + t.type + (t.value ? QStringLiteral(" (") + value + u')' : QString()) +
                                                          (t.notes ? QStringLiteral(" — ") + *t.notes : QString())}});
                    }
                    rows << row("space");
                }
                if (!r.procedureSteps.isEmpty()) {
                    rows << row("heading", {{"text", QStringLiteral("操作步骤")}});
                    // Prints each step's own number, not its position in the list; a step whose
                    // JSON had no number shows "0.".
                    for (const RepotStep &s : r.procedureSteps)
                        rows << row("step", {{"order", QString::number(s.order) + u'.'},
                                             {"text", s.action + (s.notes ? QStringLiteral(" — ") + *s.notes : QString())}});
                }
            }
        },
        recipe);
    return rows;
}

QVariantMap recipeCardItem(const AnyRecipe &recipe, const std::optional<QString> &userId) {
    const RecipeMeta &m = recipeMetaOf(recipe);
    const RecipeKind kind = recipeKindOf(recipe);
    // The test on userId comes first because two missing values compare equal, which would make an
    // authorless recipe the user's own.
    const bool own = userId && m.authorId == userId;
    QVariantList tags;
    if (m.isVerified) tags << chip(QStringLiteral("官方"), QStringLiteral("#3B82F6"));
    if (!m.isPublished) tags << chip(QStringLiteral("草稿"), QStringLiteral("#F59E0B"));
    else if (own) tags << chip(QStringLiteral("我"), QStringLiteral("#16A34A"));
    // These keys are role names of RecipeBrowserModel's list and have to match them; that model
    // adds "deletable" itself.
    return {{QStringLiteral("id"), m.id},
            {QStringLiteral("title"), m.title},
            {QStringLiteral("cover"), m.coverEmoji.isEmpty() ? recipeKindEmoji(kind) : m.coverEmoji},
            {QStringLiteral("kindLabel"), recipeKindLabel(kind)},
            {QStringLiteral("tags"), tags},
            {QStringLiteral("subtitle"), recipeSubtitle(recipe)},
            {QStringLiteral("adoptions"), QString::number(m.adoptionCount) + QStringLiteral(" 人采用")},
            {QStringLiteral("rated"), m.ratingAvg.has_value()},
            {QStringLiteral("ratingText"), m.ratingAvg ? oneDecimal(*m.ratingAvg) : QString()},
            {QStringLiteral("ratingCount"), QStringLiteral("(") + QString::number(m.ratingCount) + u')'},
            {QStringLiteral("published"), m.isPublished},
            {QStringLiteral("own"), own}};
}

// ---------------------------------------------------------------- detail page

RecipeDetailModel::RecipeDetailModel(QObject *parent)
    : OrchardBoundModel(parent),
      _ratings(std::make_unique<MapListModel>(QList<QByteArray>{"id", "stars", "date", "review"}, QStringLiteral("id"))) {
    // The views can be bound after the page has set its properties; recomputeNow returns early
    // until then, and this signal runs it again.
    connect(this, &OrchardBoundModel::orchardChanged, this, &RecipeDetailModel::recompute);
}

// The setters can be called in any order: each recomputes, and nothing is loaded before the recipe
// id is set.
void RecipeDetailModel::setKind(const QString &kind) {
    _kind = kindFromText(kind);
    recompute();
}
void RecipeDetailModel::setRecipeId(const QString &id) {
    _recipeId = id;
    recompute();
}
void RecipeDetailModel::setTreeId(const QString &id) {
    _treeId = id;
    recompute();
}

QString RecipeDetailModel::rateLabel() const {
    if (canRate()) return QStringLiteral("打分");
    // Days left are the waiting days less the days in use; with no selection of this recipe on the
    // tree the full wait shows.
    return QStringLiteral("选用 ") + QString::number(kRatingWaitingDays - _daysInUse.value_or(0)) + QStringLiteral(" 天后可打分");
}

void RecipeDetailModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

// Shows the state of the cache at this moment and does not wait: a load still running gives
// "loading", and a later run fills the page. Leaves all fields as they are while the views or the
// recipe id are missing.
void RecipeDetailModel::recomputeNow() {
    OrchardViews *views = orchard();
    if (!views || _recipeId.isEmpty()) return;
    ensureRecipeViews(*views);
    const QString key = views::recipeKey(_recipeId, recipeKindDbValue(_kind));
    const KeyedViewCache::View view = views->cache().peek(views::recipeById, key);
    const auto *value = viewValue<std::optional<AnyRecipe>>(view);
    // A view that holds a value is shown even if it carries an error as well; the error state is
    // for a page with nothing to show.
    if (!value) {
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
        Q_EMIT changed();
        return;
    }
    if (!*value) {
        _state = QStringLiteral("missing");
        Q_EMIT changed();
        return;
    }
    const AnyRecipe &recipe = **value;
    const RecipeMeta &m = recipeMetaOf(recipe);
    QVariantList chips;
    if (m.ratingAvg)
        chips << chip(QStringLiteral("⭐ ") + oneDecimal(*m.ratingAvg) + QStringLiteral(" (") + QString::number(m.ratingCount) + u')',
                      QStringLiteral("amber"));
    chips << chip(QStringLiteral("👥 ") + QString::number(m.adoptionCount) + QStringLiteral(" 人采用"), QStringLiteral("blue"));
    if (m.isVerified) chips << chip(QStringLiteral("官方审核"), QStringLiteral("green"));
    chips << chip(QStringLiteral("v") + QString::number(m.version), QStringLiteral("slate"));
    _hero = {{QStringLiteral("emoji"), m.coverEmoji.isEmpty() ? recipeKindEmoji(_kind) : m.coverEmoji},
             {QStringLiteral("title"), m.title},
             {QStringLiteral("description"), m.description.value_or(QString())},
             {QStringLiteral("chips"), chips},
             {QStringLiteral("author"), m.isAnonymous ? QStringLiteral("匿名达人") : QStringLiteral("社区达人")},
             {QStringLiteral("date"), localDateText(m.createdAt)}};
    _bodyRows = recipeBodyRows(recipe);
    const auto userId = views->currentUserId();
    _ownDraft = !m.isPublished && userId && m.authorId == userId;

    // Ratings load on their own, so a failure here marks the ratings section and the recipe itself
    // still becomes "ready".
    const KeyedViewCache::View ratingsView = views->cache().peek(views::recipeRatings, key);
    if (const auto *list = viewValue<QList<RecipeRating>>(ratingsView)) {
        _ratingsState = QStringLiteral("ready");
        QList<QVariantMap> rows;
        for (const RecipeRating &r : list->mid(0, 10))
            rows << QVariantMap{{QStringLiteral("id"), r.id},
                                {QStringLiteral("stars"), double(r.rating)},
                                {QStringLiteral("date"), localDateText(r.createdAt)},
                                {QStringLiteral("review"), r.reviewText.value_or(QString())}};
        _ratings->setRows(std::move(rows));
        // Counted on the full list: 11 ratings show 10 rows and set this, exactly 10 do not.
        _ratingsTruncated = list->size() > 10;
    } else {
        _ratingsState = ratingsView.error ? QStringLiteral("error") : QStringLiteral("loading");
        _ratingsError = ratingsView.error.value_or(QString());
    }

    // The selection of this tree that names this recipe for the page's kind.
    _daysInUse.reset();
    // While the selections are not loaded, or without a tree, the days stay none and rateLabel
    // counts the whole wait.
    if (!_treeId.isEmpty())
        if (const auto selections = views->cache().current<QList<TreeRecipeSelection>>(views::treeRecipeSelections, _treeId))
            for (const TreeRecipeSelection &s : *selections)
                if (s.recipeKind == _kind && s.recipeId == m.id) {
                    _daysInUse = daysInUse(s.selectedAt);
                    break;
                }
    _state = QStringLiteral("ready");
    Q_EMIT changed();
}

void RecipeDetailModel::select() {
    _busy = true;
    Q_EMIT changed();
    // The lambda captures nothing and gets its data as parameters: those are kept in the
    // coroutine's frame, while captures would be lost with the lambda object after the first
    // suspension. The other actions below follow the same pattern.
    launchGuarded(this, [](QPointer<RecipeDetailModel> self, RecipeKind kind, QString id, QString treeId) -> QCoro::Task<void> {
        OrchardViews *views = self->orchard();
        try {
            if (!views) throw StateError(QStringLiteral("Not authenticated"));
            co_await views->recipeSelections()->select(kind, id, treeId);
            if (!self) co_return;
            AppToast::success(QStringLiteral("已选用"));
            self->_busy = false;
            Q_EMIT self->closeRequested();
        } catch (const std::exception &e) {
            if (!self) co_return;
            self->_busy = false;
            Q_EMIT self->changed();
            AppToast::error(QStringLiteral("选用失败: ") + failureText(e));
        }
    }(this, _kind, _recipeId, _treeId));
}

// Works by kind and tree without the recipe's id, so it clears whatever recipe of this kind the
// tree has selected.
void RecipeDetailModel::unselect() {
    launchGuarded(this, [](QPointer<RecipeDetailModel> self, RecipeKind kind, QString treeId) -> QCoro::Task<void> {
        QPointer<OrchardViews> views = self->orchard();
        try {
            if (!views) throw StateError(QStringLiteral("Not authenticated"));
            co_await views->recipeSelections()->unselect(kind, treeId);
            // The cache is refreshed even when the page is gone, since the selected recipes card
            // reads the same entries; only the toast depends on the page.
            if (views) {
                views->cache().invalidate(views::treeRecipeSelections, treeId);
                views->cache().invalidate(views::selectedRecipesSnapshot, treeId);
            }
            if (self) AppToast::success(QStringLiteral("已取消选用"));
        } catch (const std::exception &e) {
            if (self) AppToast::error(QStringLiteral("取消失败: ") + failureText(e));
        }
    }(this, _kind, _treeId));
}

// Reloads the recipe along with its ratings, because the average and the count in its chip are
// part of the recipe's meta.
void RecipeDetailModel::rated() {
    if (OrchardViews *views = orchard()) {
        const QString key = views::recipeKey(_recipeId, recipeKindDbValue(_kind));
        views->cache().invalidate(views::recipeRatings, key);
        views->cache().invalidate(views::recipeById, key);
    }
}

// The editor is opened for a tree, so the tree is read first. A failed read and a tree that does
// not exist end in the same message.
void RecipeDetailModel::editDraft() {
    launchGuarded(this, [](QPointer<RecipeDetailModel> self, RecipeKind kind, QString id, QString treeId) -> QCoro::Task<void> {
        OrchardViews *views = self->orchard();
        if (!views) co_return;
        std::optional<TreeEntity> tree;
        try {
            tree = std::any_cast<std::optional<TreeEntity>>(co_await views->cache().read(views::treeById, treeId));
        } catch (const std::exception &) {
        }
        if (!self) co_return;
        if (!tree) {
            AppToast::error(QStringLiteral("找不到这棵植物，无法编辑"));
            co_return;
        }
        Q_EMIT self->openRequested(QStringLiteral("/orchard/recipe_editor?kind=") + recipeKindDbValue(kind) + QStringLiteral("&recipeId=") + id +
                                   QStringLiteral("&treeId=") + treeId);
    }(this, _kind, _recipeId, _treeId));
}

void RecipeDetailModel::deleteDraft() {
    _busy = true;
    Q_EMIT changed();
    launchGuarded(this, [](QPointer<RecipeDetailModel> self, RecipeKind kind, QString id) -> QCoro::Task<void> {
        QPointer<OrchardViews> views = self->orchard();
        try {
            if (!views) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
            co_await views->recipes()->deleteRecipe(kind, id);
            // Runs before the check on the page, so the lists drop the deleted recipe even when
            // the page has closed.
            if (views) invalidateKindLists(*views, kind, id);
            if (!self) co_return;
            AppToast::success(QStringLiteral("已删除"));
            Q_EMIT self->closeRequested();
        } catch (const std::exception &e) {
            if (!self) co_return;
            // Only a failure ends the busy state; after a success the page is asked to close
            // instead.
            self->_busy = false;
            Q_EMIT self->changed();
            AppToast::error(QStringLiteral("删除失败: ") + failureText(e));
        }
    }(this, _kind, _recipeId));
}

// ---------------------------------------------------------------- rating sheet

void RatingSubmitModel::setStars(int stars) {
    // Ignores numbers outside 1 to 5, so this setter cannot go back to 0, the unset state that
    // reset() restores. A repeated value sends no signal.
    if (stars < 1 || stars > 5 || stars == _stars) return;
    _stars = stars;
    Q_EMIT changed();
}

// Prepares the sheet for another use; a successful submit leaves _submitting set, and this clears
// it.
void RatingSubmitModel::reset() {
    _stars = 0;
    _review.clear();
    _submitting = false;
    _errorText.clear();
    Q_EMIT changed();
}

void RatingSubmitModel::submit() {
    if (!canSubmit()) return;
    _submitting = true;
    _errorText.clear();
    Q_EMIT changed();
    const QString trimmed = _review.trimmed();
    const std::optional<QString> review = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    // The stars, the ids and the review are copied into the coroutine, so changes made in the
    // sheet while it runs do not alter what is sent.
    launchGuarded(this, [](QPointer<RatingSubmitModel> self, RecipeKind kind, int stars, QString id, std::optional<QString> review,
                           QString treeId) -> QCoro::Task<void> {
        try {
            OrchardViews *views = self->orchard();
            if (!views) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
            co_await views->recipes()->rate(kind, stars, id, review, treeId);
            if (self) Q_EMIT self->submitted();
        } catch (const std::exception &e) {
            if (!self) co_return;
            // The stars and the review stay for another try.
            self->_errorText = failureText(e);
            self->_submitting = false;
            Q_EMIT self->changed();
        }
    }(this, kindFromText(_kind), _stars, _recipeId, review, _treeId));
}

// ---------------------------------------------------------------- browser

RecipeBrowserModel::RecipeBrowserModel(QObject *parent)
    : OrchardBoundModel(parent),
      _items(std::make_unique<MapListModel>(QList<QByteArray>{"id", "title", "cover", "kindLabel", "tags", "subtitle", "adoptions", "rated",
                                                              "ratingText", "ratingCount", "published", "own", "deletable"},
                                            QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &RecipeBrowserModel::recompute);
}

void RecipeBrowserModel::setKind(const QString &kind) {
    _kind = kindFromText(kind);
    recompute();
}
void RecipeBrowserModel::setTreeId(const QString &id) {
    _treeId = id;
    recompute();
}

void RecipeBrowserModel::setScope(const QString &scope) {
    // Any text other than "mine" means the community, and asking for the scope already shown
    // returns before the reload below.
    const bool mine = scope == u"mine";
    if (mine == _mine) return;
    _mine = mine;
    // The user's list is not kept while another scope shows: it loads afresh each time.
    if (_mine)
        if (OrchardViews *views = orchard()) {
            ensureRecipeViews(*views);
            views->cache().invalidate(views::myRecipesForKind, recipeKindDbValue(_kind));
        }
    recompute();
}

QString RecipeBrowserModel::emptyTitle() const {
    return (_mine ? QStringLiteral("你还没有") : QStringLiteral("还没有适合这棵的")) + recipeKindLabel(_kind) + QStringLiteral("方案");
}

// Two kinds of absence: a tree not loaded yet gives none and the caller waits, while a tree known
// not to exist gives the key "||", whose list is not filtered by species or cultivar.
std::optional<QString> RecipeBrowserModel::communityKeyNow() {
    OrchardViews *views = orchard();
    if (!views || _treeId.isEmpty()) return std::nullopt;
    const auto tree = views->cache().current<std::optional<TreeEntity>>(views::treeById, _treeId);
    if (!tree) return std::nullopt;
    return *tree ? communityKey((*tree)->cultivarId, (*tree)->speciesId) : communityKey(std::nullopt, std::nullopt);
}

void RecipeBrowserModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void RecipeBrowserModel::recomputeNow() {
    OrchardViews *views = orchard();
    if (!views || _treeId.isEmpty()) return;
    ensureRecipeViews(*views);
    KeyedViewCache::View view;
    // The user's list depends on the kind alone; the community's needs the tree's key first, so
    // the page says "loading" until the tree is known.
    if (_mine) {
        view = views->cache().peek(views::myRecipesForKind, recipeKindDbValue(_kind));
    } else {
        const auto key = communityKeyNow();
        if (!key) {
            _state = QStringLiteral("loading");
            Q_EMIT changed();
            return;
        }
        view = views->cache().peek(communityListName(_kind), *key);
    }
    const auto *list = viewValue<QList<AnyRecipe>>(view);
    if (!list) {
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
        Q_EMIT changed();
        return;
    }
    const auto userId = views->currentUserId();
    QList<QVariantMap> items;
    for (const AnyRecipe &r : *list) {
        // Cards whose deletion is still running are skipped here, so a recompute in the meantime
        // does not bring them back.
        if (_hidden.contains(recipeMetaOf(r).id)) continue;
        QVariantMap item = recipeCardItem(r, userId);
        // Only drafts in the user's own scope; a published recipe by the same user is not offered
        // for deletion.
        item.insert(QStringLiteral("deletable"), _mine && !recipeMetaOf(r).isPublished);
        items << item;
    }
    _items->setRows(std::move(items));
    // Counts the rows after the hidden ones were taken out, so deleting the last draft shows the
    // empty page at once.
    _state = _items->count() == 0 ? QStringLiteral("empty") : QStringLiteral("ready");
    Q_EMIT changed();
}

void RecipeBrowserModel::refresh() {
    OrchardViews *views = orchard();
    if (!views) return;
    ensureRecipeViews(*views);
    views->cache().invalidate(views::myRecipesForKind, recipeKindDbValue(_kind));
    if (const auto key = communityKeyNow()) views->cache().invalidate(communityListName(_kind), *key);
}

void RecipeBrowserModel::deleteDraft(const QString &id, const QString &title) {
    // The card leaves the list at once; the lists reload once the deletion is over.
    _hidden << id;
    recompute();
    launchGuarded(this, [](QPointer<RecipeBrowserModel> self, RecipeKind kind, QString id, QString title) -> QCoro::Task<void> {
        QPointer<OrchardViews> views = self->orchard();
        std::optional<QString> failure;
        try {
            if (!views) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
            co_await views->recipes()->deleteRecipe(kind, id);
        } catch (const std::exception &e) {
            failure = failureText(e);
        }
        // Without the model there is no hidden card to restore, yet the lists still have to reload
        // for other pages.
        if (!self) {
            if (views) invalidateKindLists(*views, kind, id);
            co_return;
        }
        // Unhidden after success and failure alike: a deleted recipe is absent from the reloaded
        // list, and one that could not be deleted shows again.
        self->_hidden.removeAll(id);
        self->refresh();
        if (failure) AppToast::error(QStringLiteral("删除失败: ") + *failure);
        else AppToast::success(QStringLiteral("已删除「") + title + QStringLiteral("」"));
    }(this, _kind, id, title));
}

// ---------------------------------------------------------------- editor

RecipeEditorModel::RecipeEditorModel(QObject *parent) : OrchardBoundModel(parent) {}

// Leaving the page invalidates the lists whenever the views are still bound, which covers a draft
// stored by runAiDraft, as that path refreshes no list itself. With no recipe id yet, only the
// lists go.
RecipeEditorModel::~RecipeEditorModel() {
    OrchardViews *views = orchard();
    if (!views) return;
    ensureRecipeViews(*views);
    invalidateKindLists(*views, _kind, _editingId);
}

void RecipeEditorModel::setKind(const QString &kind) {
    _kind = kindFromText(kind);
    // The template is for a new recipe whose body nobody has set. The kind may be set after the
    // recipe id, and without these tests the template would overwrite a recipe being edited.
    if (_openedWith.isEmpty() && !_bodySet) _body = emptyTemplateFor(_kind);
    Q_EMIT changed();
}

void RecipeEditorModel::setRecipeId(const QString &id) {
    if (id.isEmpty() || id == _openedWith) return;
    // _openedWith stays the id the page was opened with, and pageTitle goes by it; _editingId
    // moves on to the id of an AI draft or a saved recipe, so a new recipe keeps its "新建" title.
    _openedWith = _editingId = id;
    // The body stays empty until the recipe arrives, and marking it as set keeps setKind from
    // filling in a template.
    _body.clear();
    _bodySet = true;
    Q_EMIT changed();
    // Loaded once the page has set all its properties (the kind may come after the id).
    QTimer::singleShot(0, this, [this, id] { launchGuarded(this, loadExisting(id)); });
}

QString RecipeEditorModel::pageTitle() const {
    return (_openedWith.isEmpty() ? QStringLiteral("新建") : QStringLiteral("编辑")) + QStringLiteral(" · ") + recipeKindLabel(_kind) +
           QStringLiteral("方案");
}

QCoro::Task<void> RecipeEditorModel::loadExisting(QString id) {
    // The coroutine belongs to the model and can outlive it, so nothing of the model is touched
    // after the await before this pointer is tested.
    QPointer<RecipeEditorModel> self(this);
    OrchardViews *views = orchard();
    if (!views) co_return;
    std::optional<AnyRecipe> recipe;
    try {
        recipe = co_await getRecipe(views->recipes(), _kind, id);
    } catch (const std::exception &) {
    }
    // A recipe that cannot be loaded leaves the fields as they are.
    if (!self || !recipe) co_return;
    hydrate(*recipe);
}

void RecipeEditorModel::hydrate(const AnyRecipe &recipe) {
    const RecipeMeta &m = recipeMetaOf(recipe);
    // Kept whole, because the fields below hold just a part of it; recipeToSave takes the rest
    // from here.
    _loaded = recipe;
    _title = m.title;
    _description = m.description.value_or(QString());
    _body = formatRecipe(recipe);
    _bodySet = true;
    _version = m.version;
    _anonymous = m.isAnonymous;
    Q_EMIT changed();
}

AnyRecipe RecipeEditorModel::recipeToSave(const Json &parsed, bool publish, const std::optional<TreeEntity> &tree) const {
    const QString title = _title.trimmed();
    const QString description = _description.trimmed();
    // The loaded recipe counts as the base only while its id is the one being edited. After the
    // first save of a new recipe there is an id but nothing loaded, so the meta is built again
    // from the tree under that id.
    const bool existing = _loaded && recipeMetaOf(*_loaded).id == _editingId && !_editingId.isEmpty();
    RecipeMeta meta;
    if (existing) {
        // A stored draft keeps what this page does not show: applicability, regions, planting
        // mode, parent and cover.
        meta = recipeMetaOf(*_loaded);
    } else {
        meta.id = _editingId;
        meta.coverEmoji = recipeKindEmoji(_kind);
        // A new recipe applies to the species and the cultivar of the tree it was started from;
        // neither list is filled from a tree that lacks the value.
        if (tree && tree->speciesId) meta.applicableSpeciesIds = {*tree->speciesId};
        if (tree && tree->cultivarId) meta.applicableCultivarIds = {*tree->cultivarId};
        meta.version = _version;
    }
    meta.authorId.reset();
    meta.isAnonymous = _anonymous;
    meta.title = title.isEmpty() ? recipeKindLabel(_kind) + QStringLiteral("方案草稿") : title;
    meta.description = description.isEmpty() ? std::nullopt : std::optional<QString>(description);
    meta.isPublished = publish;
    meta.createdAt = meta.updatedAt = QDateTime::currentDateTimeUtc();
    // Throws on a value of a wrong type, which save() turns into the error text before anything is
    // written.
    AnyRecipe recipe = recipeFromJson(_kind, meta, parsed);
    if (existing) {
        // Nor the fields the recipe text does not carry.
        if (auto *pruning = std::get_if<PruningRecipe>(&recipe)) pruning->targetStage = std::get<PruningRecipe>(*_loaded).targetStage;
        // Replaces whatever soil recipe id the parsed text produced. std::get throws if the loaded
        // recipe is of another kind, so _kind has to stay that of the loaded recipe.
        if (auto *repot = std::get_if<RepotRecipe>(&recipe)) repot->defaultSoilRecipeId = std::get<RepotRecipe>(*_loaded).defaultSoilRecipeId;
    }
    return recipe;
}

void RecipeEditorModel::runFormat() {
    const QString body = _body.trimmed();
    // Checked before the busy flag is set, as this way out would not clear it.
    if (body.isEmpty()) {
        _errorText = QStringLiteral("请先写点内容再点整理");
        Q_EMIT changed();
        return;
    }
    _formatting = true;
    _errorText.clear();
    Q_EMIT changed();
    launchGuarded(this, [](QPointer<RecipeEditorModel> self, RecipeKind kind, QString body) -> QCoro::Task<void> {
        // Exactly one of the two is set when the try block ends: the text is assigned last, after
        // parsing and rendering have both succeeded.
        std::optional<QString> text, failure;
        try {
            OrchardViews *views = self->orchard();
            if (!views) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
            const Json json = co_await views->recipeTextParser()->parse(kind, body);
            // Goes through the record and not straight to text, so an answer with a value of a
            // wrong type fails here and the user's own body stays.
            text = renderFromJson(kind, json);
        } catch (const std::exception &e) {
            failure = failureText(e);
        }
        if (!self) co_return;
        if (text) {
            self->_body = *text;
            AppToast::success(QStringLiteral("已整理为标准格式"));
        } else {
            self->_errorText = QStringLiteral("整理失败：") + *failure;
        }
        self->_formatting = false;
        Q_EMIT self->changed();
    }(this, _kind, body));
}

void RecipeEditorModel::runAiDraft() {
    _aiDrafting = true;
    _errorText.clear();
    Q_EMIT changed();
    launchGuarded(this, [](QPointer<RecipeEditorModel> self, RecipeKind kind, QString treeId) -> QCoro::Task<void> {
        std::optional<QString> failure;
        try {
            OrchardViews *views = self->orchard();
            if (!views) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
            const auto tree = std::any_cast<std::optional<TreeEntity>>(co_await views->cache().read(views::treeById, treeId));
            // The draft is generated for a species, so a tree without one is refused before the
            // generator is called; the cultivar is optional.
            if (!tree || !tree->speciesId) throw StateError(QStringLiteral("请先为植物选择种，再请 AI 起草"));
            const auto species = co_await views->species()->getById(*tree->speciesId);
            std::optional<CultivarEntity> cultivar;
            if (tree->cultivarId) cultivar = co_await views->cultivars()->getById(*tree->cultivarId);
            if (!species) throw StateError(QStringLiteral("种字典中未找到对应条目"));
            const QString id = co_await views->recipeGenerator()->draft(cultivar, kind, *species);
            if (!self) co_return;
            // Set before the load, so that recipeToSave finds the loaded id equal to the edited
            // one and a later save goes to this draft instead of adding a second.
            self->_editingId = id;
            co_await self->loadExisting(id);
            if (!self) co_return;
            AppToast::success(QStringLiteral("AI 草稿已生成，检查一下再发布"));
        } catch (const std::exception &e) {
            failure = failureText(e);
        }
        if (!self) co_return;
        if (failure) self->_errorText = *failure;
        self->_aiDrafting = false;
        Q_EMIT self->changed();
    }(this, _kind, _treeId));
}

void RecipeEditorModel::save(bool publish) {
    _saving = true;
    _errorText.clear();
    Q_EMIT changed();
    launchGuarded(this, [](QPointer<RecipeEditorModel> self, RecipeKind kind, QString treeId, QString body, bool publish) -> QCoro::Task<void> {
        try {
            QPointer<OrchardViews> views = self->orchard();
            if (!views) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
            if (body.trimmed().isEmpty()) throw StateError(QStringLiteral("内容为空，无法保存"));
            // The body is free text, so it is parsed at every save, even when runFormat has just
            // put it in the standard form.
            const Json json = co_await views->recipeTextParser()->parse(kind, body.trimmed());
            std::optional<TreeEntity> tree;
            if (views) tree = std::any_cast<std::optional<TreeEntity>>(co_await views->cache().read(views::treeById, treeId));
            // recipeToSave reads the model's fields, so the model has to be alive. If it or the
            // views are gone, nothing is stored.
            if (!self || !views) co_return;
            // The title, the description and the anonymity are read at this point, after the
            // parsing, while the body was copied when saving began.
            const AnyRecipe saved = co_await upsertRecipe(views->recipes(), self->recipeToSave(json, publish, tree));
            const QString id = recipeMetaOf(saved).id;
            if (!self || !views) co_return;
            self->_editingId = id;
            invalidateKindLists(*views, kind, id);
            // Goes for all trees, because any of them may have this recipe selected.
            views->cache().invalidateAll(views::selectedRecipesSnapshot);
            AppToast::success(publish ? QStringLiteral("已保存并分享到社区") : QStringLiteral("草稿已保存"));
            Q_EMIT self->savedAt(QStringLiteral("/orchard/recipe/") + id + QStringLiteral("?treeId=") + treeId + QStringLiteral("&kind=") +
                                 recipeKindDbValue(kind));
        } catch (const std::exception &e) {
            if (!self) co_return;
            self->_errorText = failureText(e);
            self->_saving = false;
            Q_EMIT self->changed();
        }
    }(this, _kind, _treeId, _body, publish));
}

// ---------------------------------------------------------------- selected recipes card

SelectedRecipesModel::SelectedRecipesModel(QObject *parent)
    : OrchardBoundModel(parent),
      _rows(std::make_unique<MapListModel>(QList<QByteArray>{"kind", "label", "emoji", "selected", "recipeId", "title", "preview", "previewLines"},
                                           QStringLiteral("kind"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &SelectedRecipesModel::recompute);
}

void SelectedRecipesModel::setTreeId(const QString &id) {
    _treeId = id;
    recompute();
}

void SelectedRecipesModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void SelectedRecipesModel::recomputeNow() {
    OrchardViews *views = orchard();
    if (!views || _treeId.isEmpty()) return;
    ensureRecipeViews(*views);
    KeyedViewCache &cache = views->cache();
    // The tree's live selections are watched while the card reads them; the views recompute the
    // snapshot when they change.
    cache.peek(views::treeRecipeSelections, _treeId);
    // Cleared first, so that a badge from an earlier run or another tree does not stay when no
    // adoption is found.
    _badge.clear();
    if (const auto adoptions = cache.current<QList<ProtocolBundleAdoption>>(views::bundleAdoptionsForTree, _treeId); adoptions && !adoptions->isEmpty())
        _badge = QStringLiteral("📦 基于社区方案 · ") + localDateText(adoptions->first().adoptedAt) + QStringLiteral(" 采用");
    const KeyedViewCache::View view = cache.peek(views::selectedRecipesSnapshot, _treeId);
    const auto *snapshot = viewValue<SelectedRecipesSnapshot>(view);
    if (!snapshot) {
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
        Q_EMIT changed();
        return;
    }
    // Indexed below by the kind's number, so the entries have to stand in RecipeKind's order:
    // soil, feeding, pruning, repot.
    const std::optional<AnyRecipe> byKind[] = {snapshot->soil ? std::optional<AnyRecipe>(*snapshot->soil) : std::nullopt,
                                               snapshot->feeding ? std::optional<AnyRecipe>(*snapshot->feeding) : std::nullopt,
                                               snapshot->pruning ? std::optional<AnyRecipe>(*snapshot->pruning) : std::nullopt,
                                               snapshot->repot ? std::optional<AnyRecipe>(*snapshot->repot) : std::nullopt};
    QList<QVariantMap> rows;
    // A kind without a selected recipe still gets its row, with empty texts. The feeding row asks
    // for three preview lines because its preview puts each of up to three phases on a line of its
    // own.
    for (RecipeKind kind : allRecipeKinds()) {
        const std::optional<AnyRecipe> &recipe = byKind[int(kind)];
        rows << QVariantMap{{QStringLiteral("kind"), recipeKindDbValue(kind)},
                             {QStringLiteral("label"), recipeKindLabel(kind)},
                             {QStringLiteral("emoji"), recipeKindEmoji(kind)},
                             {QStringLiteral("selected"), recipe.has_value()},
                             {QStringLiteral("recipeId"), recipe ? recipeMetaOf(*recipe).id : QString()},
                             {QStringLiteral("title"), recipe ? recipeMetaOf(*recipe).title : QString()},
                             {QStringLiteral("preview"), recipe ? recipePreview(*recipe) : QString()},
                             {QStringLiteral("previewLines"), kind == RecipeKind::feeding ? 3 : 2}};
    }
    _rows->setRows(std::move(rows));
    _empty = snapshot->isEmpty();
    _state = QStringLiteral("ready");
    Q_EMIT changed();
}

void SelectedRecipesModel::unselect(const QString &kind) {
    // Takes the views and not the model, so the removal and the refresh can finish even when the
    // card is gone.
    launchGuarded(this, [](QPointer<OrchardViews> views, RecipeKind kind, QString treeId) -> QCoro::Task<void> {
        if (!views) co_return;
        try {
            co_await views->recipeSelections()->unselect(kind, treeId);
        } catch (const std::exception &) {
            co_return;  // nothing refreshed, nothing said
        }
        if (!views) co_return;
        views->cache().invalidate(views::treeRecipeSelections, treeId);
        views->cache().invalidate(views::selectedRecipesSnapshot, treeId);
    }(orchard(), kindFromText(kind), _treeId));
}

}  // namespace tl::orchard
