/*
 * Holds the editing state behind two sheets, one for a single basic field of a tree and one for
 * its grafting record. Opening a sheet copies the page's tree and loads the buffers; setters touch
 * only those buffers and announce the change. Saving or clearing builds a whole tree from the copy
 * and passes it to a private write step, which runs a coroutine that stores the tree, refreshes
 * its views and asks the sheet to close. A saving flag blocks a second write meanwhile, and a
 * shown flag decides whether a finished write may still ask the sheet to close.
 */
#include "app/orchard/tree_editor_sheets.h"

#include "services/orchard/orchard_views.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/orchard/tree_detail_model.h"
#include "app/toast.h"
#include "utils/log.h"

namespace tl::orchard {

TreeBasicInfoSheetModel::TreeBasicInfoSheetModel(QObject *parent) : OrchardBoundModel(parent), _location(new TreeLocationEditor(this)) {}

// The range check comes before the cast to the enum, as QML passes a plain int; location serves as
// the highest accepted value.
bool TreeBasicInfoSheetModel::open(QObject *detail, int field) {
    auto *page = qobject_cast<TreeDetailModel *>(detail);
    if (!page || !page->tree() || field < 0 || field > int(TreeBasicField::location)) return false;
    return open(*page->tree(), TreeBasicField(field));
}

bool TreeBasicInfoSheetModel::open(const TreeEntity &tree, TreeBasicField field) {
    _tree = tree;
    _field = field;
    _values = basicInfoValuesFor(field, tree);
    // A successful write leaves this flag set, so opening again is what lets save and clear run
    // once more.
    _saving = false;
    _shown = true;
    if (field == TreeBasicField::location) _location->opened();
    Q_EMIT changed();
    return true;
}

void TreeBasicInfoSheetModel::editText(const QString &text) {
    if (_field == TreeBasicField::location) _values.lat = _values.lon = std::nullopt;
    _values.text = text;
    Q_EMIT changed();
}

// Goes through setText rather than editText, so filling in a location's name keeps its
// coordinates. textFilled is emitted even if the text was already the same.
void TreeBasicInfoSheetModel::fillText(const QString &text) {
    setText(text);
    Q_EMIT textFilled();
}

void TreeBasicInfoSheetModel::setCoordinates(std::optional<double> lat, std::optional<double> lon) {
    // Both or neither.
    _values.lat = lat && lon ? lat : std::nullopt;
    _values.lon = lat && lon ? lon : std::nullopt;
    Q_EMIT changed();
}

void TreeBasicInfoSheetModel::setText(const QString &text) {
    if (text == _values.text) return;
    _values.text = text;
    Q_EMIT changed();
}

QDate TreeBasicInfoSheetModel::date() const { return _values.date ? _values.date->toLocalTime().date() : QDate(); }

void TreeBasicInfoSheetModel::setDate(const QDate &date) {
    if (!date.isValid()) return;  // the picker cannot take a date away; Clear does
    // Stored as local midnight in UTC, and date() converts back to local time before taking the
    // day. At UTC+8, picking 2024-03-05 stores 2024-03-04 16:00 UTC and reads back as 2024-03-05;
    // without the conversion back it would show the day before.
    _values.date = QDateTime(date, QTime(0, 0)).toUTC();
    Q_EMIT changed();
}

// The check keeps the formatter's dash out of the property, which promises an empty text when
// there is no date.
QString TreeBasicInfoSheetModel::dateText() const { return _values.date ? formatDateOrDash(_values.date) : QString(); }

// ageText is rebuilt from the parsed value, so it may differ from what was typed.
void TreeBasicInfoSheetModel::setAgeText(const QString &text) {
    _values.nurseryAge = parseNurseryAge(text);
    Q_EMIT changed();
}

QString TreeBasicInfoSheetModel::mode() const { return _values.mode ? plantingModeText(*_values.mode) : QString(); }

// A text that names no mode is ignored and the earlier mode stays.
void TreeBasicInfoSheetModel::setMode(const QString &mode) {
    if (const auto m = plantingModeFromText(mode)) {
        _values.mode = m;
        Q_EMIT changed();
    }
}

QString TreeBasicInfoSheetModel::stage() const { return _values.stage ? growthStageDbValue(*_values.stage) : QString(); }

// Unlike setMode, this stores the lookup's result even when it holds no stage; the empty text goes
// in as no value.
void TreeBasicInfoSheetModel::setStage(const QString &stage) {
    _values.stage = tryGrowthStageFromDbValue(stage.isEmpty() ? std::nullopt : std::optional<QString>(stage));
    Q_EMIT changed();
}

QVariantList TreeBasicInfoSheetModel::stages() const {
    QVariantList out;
    for (GrowthStage s : allGrowthStages())
        out << QVariantMap{{QStringLiteral("value"), growthStageDbValue(s)},
                           {QStringLiteral("label"), growthStageEmoji(s) + u' ' + growthStageLabel(s)}};
    return out;
}

// Both checks return before write sets the saving flag, so the sheet stays editable after either
// message.
void TreeBasicInfoSheetModel::save() {
    if (!_tree || _saving) return;
    if (_field == TreeBasicField::plantDate && !_values.date) {
        AppToast::warning(QStringLiteral("种植时间不能为空"));
        return;
    }
    // The location is remembered before the tree is written; if that fails the tree is not.
    if (_field == TreeBasicField::location && !_values.text.trimmed().isEmpty() && !_location->rememberSaved()) {
        AppToast::error(QStringLiteral("保存失败: Exception: 无法写入本地偏好设置"));
        return;
    }
    write(applyBasicInfoSave(*_tree, _field, _values), QStringLiteral("保存失败: "));
}

void TreeBasicInfoSheetModel::clear() {
    if (!_tree || _saving) return;
    write(applyBasicInfoClear(*_tree, _field), QStringLiteral("清除失败: "));
}

void TreeBasicInfoSheetModel::write(TreeEntity tree, const QString &failurePrefix) {
    _saving = true;
    Q_EMIT changed();
    // The lambda captures nothing and takes all it needs as parameters: those are copied into the
    // coroutine's frame, while captures would die with this local lambda at the end of write. The
    // QPointers turn null if the sheet or the views are destroyed during the save.
    auto run = [](QPointer<TreeBasicInfoSheetModel> self, QPointer<OrchardViews> signedIn, TreeEntity tree) -> QCoro::Task<void> {
        co_await saveTreeAndRefresh(signedIn.data(), std::move(tree));
        // The saving flag stays set as the sheet goes away.
        if (self && self->_shown) Q_EMIT self->closeRequested();
    };
    launchGuarded(this, run(this, orchard(), std::move(tree)), [this, failurePrefix](const QString &error) {
        // For a closed sheet the saving flag is left set too; the next open resets it.
        if (!_shown) return;
        AppToast::error(failurePrefix + error);
        _saving = false;
        Q_EMIT changed();
    });
}

GraftingSheetModel::GraftingSheetModel(QObject *parent) : OrchardBoundModel(parent) {}

bool GraftingSheetModel::open(QObject *detail) {
    auto *page = qobject_cast<TreeDetailModel *>(detail);
    if (!page || !page->tree()) return false;
    open(*page->tree());
    return true;
}

// Without a structured record the kind falls back to unknown and the three texts to empty.
void GraftingSheetModel::open(const TreeEntity &tree) {
    _tree = tree;
    const auto info = tree.graftingInfoStructured();
    _kind = info ? info->kind : GraftingKind::unknown;
    _rootstock = info ? info->rootstock.value_or(QString()) : QString();
    _scion = info ? info->scion.value_or(QString()) : QString();
    _legacy = info ? info->legacy.value_or(QString()) : QString();
    _saving = false;
    _shown = true;
    Q_EMIT changed();
}

void GraftingSheetModel::setKind(int kind) {
    // Accepts 0 to 3, as unknown is the last kind; -1 and 4 are dropped, and choosing the current
    // kind emits nothing.
    if (kind < 0 || kind > int(GraftingKind::unknown) || kind == int(_kind)) return;
    _kind = GraftingKind(kind);
    Q_EMIT changed();
}

QVariantList GraftingSheetModel::kinds() const {
    QVariantList out;
    for (GraftingKind k : {GraftingKind::seedling, GraftingKind::grafted, GraftingKind::cutting, GraftingKind::unknown})
        out << QVariantMap{{QStringLiteral("value"), int(k)},
                           {QStringLiteral("emoji"), graftingKindEmoji(k)},
                           {QStringLiteral("label"), graftingKindLabel(k)}};
    return out;
}

void GraftingSheetModel::setRootstock(const QString &text) {
    if (text == _rootstock) return;
    _rootstock = text;
    Q_EMIT changed();
}

void GraftingSheetModel::setScion(const QString &text) {
    if (text == _scion) return;
    _scion = text;
    Q_EMIT changed();
}

void GraftingSheetModel::save() {
    if (!_tree || _saving) return;
    // Works on a copy, so _tree keeps the values it was opened with and a retry after a failed
    // write starts from them.
    TreeEntity tree = *_tree;
    tree.graftingInfo = graftingColumnToSave(*_tree, _kind, _rootstock, _scion);
    write(std::move(tree));
}

void GraftingSheetModel::clear() {
    if (!_tree || _saving) return;
    TreeEntity tree = *_tree;
    tree.graftingInfo.reset();
    write(std::move(tree));
}

void GraftingSheetModel::write(TreeEntity tree) {
    _saving = true;
    Q_EMIT changed();
    auto run = [](QPointer<GraftingSheetModel> self, QPointer<OrchardViews> signedIn, TreeEntity tree) -> QCoro::Task<void> {
        // The exception is kept aside so that the flag reset below runs after success and failure
        // alike.
        std::exception_ptr failure;
        try {
            co_await saveTreeAndRefresh(signedIn.data(), std::move(tree));
            if (self && self->_shown) Q_EMIT self->closeRequested();
        } catch (...) {
            failure = std::current_exception();
        }
        // If the close request has already led to markClosed, this is skipped and the flag stays
        // set until the next open.
        if (self && self->_shown) {
            self->_saving = false;
            Q_EMIT self->changed();
        }
        // Passing the failure on is what reaches the launcher's error callback below; swallowed
        // here, a failed save would leave no log line and no toast.
        if (failure) std::rethrow_exception(failure);
    };
    // The sheet stays open with its choices and its buttons enabled.
    launchGuarded(this, run(this, orchard(), std::move(tree)), [](const QString &error) {
        logLine(QStringLiteral("[orchard] grafting save failed: ") + error);
        AppToast::error(QStringLiteral("保存失败: ") + error);
    });
}

}  // namespace tl::orchard
