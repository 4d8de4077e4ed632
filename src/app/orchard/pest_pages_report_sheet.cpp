/*
 * Runs the pest report sheet and the pest picker on top of the signed-in orchard views. A photo
 * passes through one coroutine: pick, scale on a worker, upload, ask the vision model, remove the
 * upload, then look the answer up in the pest dictionary. Saving is a second, shorter coroutine
 * that builds a report from the sheet's fields. Both take the value of _generation at their start,
 * and opening or closing the sheet raises it, so a run that ends late leaves the new sheet's
 * fields alone. Failures are thrown and come back as text through the handler given to
 * launchGuarded.
 */
#include "app/orchard/pest_pages_report_sheet.h"

#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <qcoro/qcorofuture.h>

#include "app/guarded_launcher.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/pest_photo_cleanup.h"
#include "services/storage_service.h"
#include "services/supabase/backend_client.h"
#include "utils/errors.h"
#include "utils/image_upload_compression.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

// Empty by default, in which case identify() falls back to pickFromPictures().
PestPhotoPicker g_picker;

// The static file dialog blocks in its own event loop, so the sheet can be closed or destroyed
// before this returns. The caller has to check for both afterwards.
QCoro::Task<std::optional<QString>> pickFromPictures() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    const QString chosen = QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择照片"), folder,
                                                        QStringLiteral("图片 (*.jpg *.jpeg *.png *.webp *.bmp *.gif)"));
    // The dialog gives an empty string when cancelled; it becomes nullopt, which identify() treats
    // as a quiet end and not as an error.
    co_return chosen.isEmpty() ? std::nullopt : std::optional(chosen);
}

/// The sheet's own failures read as the error's kind and message, as the other failures do.
class SheetFailure : public TlError {
public:
    explicit SheetFailure(const QString &message) : TlError(QStringLiteral("Exception: ") + message) {}
};

// Keeps a severity within 1 to 5, whether it comes from the slider, the dictionary or the model: 0
// becomes 1 and 9 becomes 5.
int clampLevel(int level) { return std::clamp(level, 1, 5); }

}  // namespace

void setPestPhotoPicker(PestPhotoPicker picker) { g_picker = std::move(picker); }

QByteArray scalePestPhoto(const QString &path) {
    QImageReader reader(path);
    // Applies the orientation stored in the file during read(), so the width tested below is the
    // width as seen. A portrait shot stored as 4000x3000 is read as 3000x4000 and then scaled to
    // 1600 wide, about 2133 high.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) throw ImageFormatError(reader.errorString());
    // Only the width is limited. Narrower pictures are not enlarged, and a tall one keeps its
    // height.
    if (image.width() > kPestPhotoMaxWidth) image = image.scaledToWidth(kPestPhotoMaxWidth, Qt::SmoothTransformation);
    // JPEG has no transparency: a transparent picture is laid on white, not on black.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    // The temporary painter ends with this statement, so the drawing is finished before the image
    // is encoded.
    QPainter(&flat).drawImage(0, 0, image);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!flat.save(&buffer, "JPEG", kPestPhotoJpegQuality)) throw ImageFormatError(QStringLiteral("JPEG encoding failed"));
    return bytes;
}

// Both the picker's rows and an identified pest are built here, so a selection has the same keys
// whichever way it was made. A missing default severity stays a null QVariant, which choosePest()
// tests for, instead of turning into 0.
QVariantMap pestItem(const PestEntity &pest) {
    return {{QStringLiteral("id"), pest.id},
            {QStringLiteral("emoji"), pest.emoji.isEmpty() ? QStringLiteral("🐛") : pest.emoji},
            {QStringLiteral("nameZh"), pest.displayNameZh},
            {QStringLiteral("nameEn"), pest.displayNameEn.value_or(QString())},
            {QStringLiteral("severityDefault"), pest.severityDefault ? QVariant(*pest.severityDefault) : QVariant()},
            {QStringLiteral("affectedParts"), pest.affectedParts}};
}

PestReportSheetModel::PestReportSheetModel(QObject *parent) : OrchardBoundModel(parent) {}

QVariantList PestReportSheetModel::partOptions() {
    auto part = [](const char *value, const char *label, const char *emoji) {
        return QVariantMap{{QStringLiteral("value"), QString::fromUtf8(value)},
                           {QStringLiteral("label"), QString::fromUtf8(label)},
                           {QStringLiteral("emoji"), QString::fromUtf8(emoji)}};
    };
    return {part("leaf", "叶片", "🍃"), part("fruit", "果实", "🍓"), part("stem", "枝干", "🪵"), part("root", "根部", "🌱"),
            part("whole", "整株", "🌳")};
}

// Empty until identify() has stored a name. The confidence is a fraction shown as a whole
// percentage: 0.874 reads as 87%.
QVariantMap PestReportSheetModel::result() const {
    if (!_resultName) return {};
    return {{QStringLiteral("confidenceLine"), QStringLiteral("AI 识别 · 置信度 ") + QString::number(_resultConfidence * 100, 'f', 0) + u'%'},
            {QStringLiteral("name"), _selected.isEmpty() ? *_resultName : _selected.value(QStringLiteral("nameZh")).toString()},
            {QStringLiteral("explanation"), _resultExplanation.value_or(QString())}};
}

// A running identification comes first, since a picture from an earlier pick may still be there
// while the next one runs.
QString PestReportSheetModel::identifyButtonText() const {
    if (_identifying) return QStringLiteral("AI 识别中…");
    return _pickedImage.isEmpty() ? QStringLiteral("📷 拍照识别") : QStringLiteral("重新选图");
}

void PestReportSheetModel::open(const QString &treeId) {
    // Outdates an identification or save still running for the previous sheet before the fields
    // are reset.
    ++_generation;
    _treeId = treeId;
    _speciesHint.reset();
    // The hint comes from the cached tree only; without sign-in or a cached tree it stays unset
    // and identification goes on without it.
    if (OrchardViews *orchardViews = orchard())
        if (const auto tree = orchardViews->cache().current<std::optional<TreeEntity>>(views::treeById, treeId); tree && *tree)
            _speciesHint = (*tree)->cultivarName;
    _selected.clear();
    _severity = 3;
    _parts.clear();
    // An outdated run returns without clearing its busy flag, so both flags are reset here.
    // Otherwise canSave() would stay false on the new sheet.
    _saving = false;
    _saveError.clear();
    _pickedImage.clear();
    _identifying = false;
    _identificationError.clear();
    _resultName.reset();
    _resultExplanation.reset();
    _resultConfidence = 0;
    Q_EMIT changed();
}

void PestReportSheetModel::choosePest(const QVariantMap &pest) {
    // A map without an id is ignored, because store() writes the selected id into the report.
    if (pest.value(QStringLiteral("id")).toString().isEmpty()) return;
    _selected = pest;
    if (const QVariant level = pest.value(QStringLiteral("severityDefault")); level.isValid() && !level.isNull())
        _severity = clampLevel(level.toInt());
    // Replaces parts toggled earlier, even when the pest lists none. The severity, by contrast,
    // keeps its value when the pest has no default.
    _parts = pest.value(QStringLiteral("affectedParts")).toStringList();
    Q_EMIT changed();
}

void PestReportSheetModel::setSeverity(double position) {
    // Rounds before clamping: 3.4 gives 3 and 3.5 gives 4. Slider movement within the same level
    // then emits nothing.
    const int level = clampLevel(int(std::lround(position)));
    if (level == _severity) return;
    _severity = level;
    Q_EMIT changed();
}

void PestReportSheetModel::togglePart(const QString &value) {
    // removeOne() reports whether the part was there; if not, it is added at the end. The list
    // therefore keeps the order of choosing, not that of partOptions().
    if (!_parts.removeOne(value)) _parts << value;
    Q_EMIT changed();
}

void PestReportSheetModel::pickAndIdentify() {
    // One identification at a time; a second press while one runs has no effect.
    if (_identifying) return;
    _identificationError.clear();
    _resultName.reset();
    _identifying = true;
    Q_EMIT changed();
    const quint64 generation = _generation;
    launchGuarded(this, identify(generation), [this, generation](const QString &error) {
        // An error from a closed or reopened sheet is dropped, so it cannot show up on another
        // tree's sheet.
        if (generation != _generation) return;
        _identificationError = QStringLiteral("识别失败: ") + error;
        _identifying = false;
        Q_EMIT changed();
    });
}

QCoro::Task<void> PestReportSheetModel::identify(quint64 generation) {
    // The model can be destroyed during a co_await. Its members may be touched only after this
    // pointer has been checked again.
    QPointer<PestReportSheetModel> self(this);
    // Copied before the first wait, so that opening the sheet for another tree meanwhile does not
    // change the hint of this photo.
    const std::optional<QString> hint = _speciesHint;
    std::optional<QString> path;
    if (g_picker) {
        auto picking = g_picker();
        path = co_await std::move(picking);
    } else {
        auto picking = pickFromPictures();
        path = co_await std::move(picking);
    }
    if (!self) co_return;
    if (!path) {
        // Cancelling restores the button only on the sheet that started the pick.
        if (generation == _generation) {
            _identifying = false;
            Q_EMIT changed();
        }
        co_return;
    }
    // Decoding and scaling a camera picture takes long enough to stall the window: a worker does it.
    auto scaling = QtConcurrent::run([picked = *path]() -> std::pair<QByteArray, std::exception_ptr> {
        // Qt futures pass on only QException types unchanged. Carrying the exception_ptr in the
        // result keeps an ImageFormatError as it is, to be rethrown in the coroutine.
        try {
            return {scalePestPhoto(picked), nullptr};
        } catch (...) {
            return {QByteArray(), std::current_exception()};
        }
    });
    const auto [jpeg, unreadable] = co_await scaling;
    if (unreadable) std::rethrow_exception(unreadable);
    if (!self) co_return;
    // The thumbnail appears before the upload starts, so it stays visible even if a later step
    // fails.
    if (generation == _generation) {
        _pickedImage = QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(jpeg.toBase64());
        Q_EMIT changed();
    }
    OrchardViews *orchardViews = orchard();
    const std::optional<QString> userId = orchardViews ? orchardViews->currentUserId() : std::nullopt;
    if (!userId || !orchardViews->backendClient()) throw SheetFailure(QStringLiteral("未登录"));
    // Tracks whether the views survive the waits below; from here on the name hides the orchard()
    // method.
    QPointer<OrchardViews> orchard(orchardViews);
    const auto vision = orchardViews->pestVision();
    const auto pests = orchardViews->pests();
    // The backend client is the process's: it outlives the signed-in views, so that the photo is
    // taken down also when they end while the model looks at it.
    QPointer<BackendClient> client(orchardViews->backendClient());
    StorageService storage(client.data());
    auto uploading = storage.uploadBytes(jpeg, *userId);
    const UploadedPhoto uploaded = co_await std::move(uploading);
    // The photo only travels to the model: once it answered (or failed, or took too long) the
    // object goes, so that no public picture outlives the identification. It stays noted until
    // then, for the next sign-in to remove when this one cannot.
    PestPhotoCleanup::note(*userId, uploaded.storagePath);
    std::optional<PestIdentificationResult> result;
    std::exception_ptr failure;
    try {
        auto identifying = vision->identifyFromImage(uploaded.publicUrl, hint);
        result = co_await std::move(identifying);
    } catch (...) {
        // The failure is kept for later because co_await is not allowed inside a catch block. The
        // removal below thus runs after success and failure alike, and the error is rethrown
        // afterwards.
        failure = std::current_exception();
    }
    auto removing = PestPhotoCleanup::remove(client.data(), *userId, uploaded.storagePath);
    co_await std::move(removing);
    if (failure) std::rethrow_exception(failure);
    if (!result) throw SheetFailure(QStringLiteral("AI 未能识别出明确结果，请手动选择"));
    // The dictionary lives with the signed-in views.
    if (!orchard) throw SheetFailure(QStringLiteral("未登录"));
    auto searching = pests->listPests(result->pestCanonicalName);
    const QList<PestEntity> found = co_await std::move(searching);
    // Checked after the last wait and before the first write, so an answer is either stored whole
    // or not at all.
    if (!self || generation != _generation) co_return;
    // The search may return several pests; only an exact canonical name counts as the match.
    const auto match = std::find_if(found.begin(), found.end(), [&](const PestEntity &p) { return p.canonicalName == result->pestCanonicalName; });
    _resultName = result->pestCanonicalName;
    _resultConfidence = result->confidence;
    _resultExplanation = result->explanation;
    _identifying = false;
    if (match == found.end()) {
        _identificationError = QStringLiteral("字典中未找到「") + result->pestCanonicalName + QStringLiteral("」，请手动选择");
    } else {
        _selected = pestItem(*match);
        // The model's suggestion wins over the dictionary's default, and with neither the current
        // severity stays. A suggestion of 7 is stored as 5.
        if (result->severitySuggestion) _severity = clampLevel(*result->severitySuggestion);
        else if (match->severityDefault) _severity = clampLevel(*match->severityDefault);
        // The dictionary's parts are used only when the model named none.
        _parts = result->affectedParts.isEmpty() ? match->affectedParts : result->affectedParts;
    }
    Q_EMIT changed();
}

void PestReportSheetModel::save(const QString &note) {
    // Needs a selected pest and no save in progress, which also keeps a double press from storing
    // two reports.
    if (!canSave()) return;
    _saving = true;
    _saveError.clear();
    Q_EMIT changed();
    const quint64 generation = _generation;
    launchGuarded(this, store(generation, note), [this, generation](const QString &error) {
        if (generation != _generation) return;
        _saveError = error;
        _saving = false;
        Q_EMIT changed();
    });
}

// The note is taken by value, so the coroutine holds its own copy after save() has returned.
QCoro::Task<void> PestReportSheetModel::store(quint64 generation, QString note) {
    QPointer<PestReportSheetModel> self(this);
    OrchardViews *orchardViews = orchard();
    if (!orchardViews) throw StateError(QStringLiteral("pestRepositoryProvider read before sign-in."));
    PestReportEntity report;
    report.treeId = _treeId;
    report.pestId = _selected.value(QStringLiteral("id")).toString();
    // Today's local date at midnight: the report names a day, while the creation time below is an
    // exact moment in UTC.
    report.reportedAt = QDateTime(QDate::currentDate(), QTime(0, 0));
    report.severity = _severity;
    report.affectedParts = _parts;
    // A note of nothing but spaces leaves the field unset.
    if (const QString trimmed = note.trimmed(); !trimmed.isEmpty()) report.notes = trimmed;
    report.createdAt = report.updatedAt = QDateTime::currentDateTimeUtc();
    auto creating = orchardViews->pests()->createReport(report);
    co_await std::move(creating);
    // The report is already stored at this point; a closed or reopened sheet merely gets no signal
    // about it.
    if (!self || generation != _generation) co_return;
    _saving = false;
    // Emitted before saved(), with _saving already false, so a slot on saved() finds the sheet
    // idle.
    Q_EMIT changed();
    Q_EMIT saved();
}

PestPickerModel::PestPickerModel(QObject *parent)
    : OrchardBoundModel(parent), _groups(std::make_unique<MapListModel>(QList<QByteArray>{"header", "pests"}, QStringLiteral("header"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &PestPickerModel::recompute);
    recompute();
}

void PestPickerModel::setQuery(const QString &query) {
    if (query == _query) return;
    _query = query;
    recompute();
}

void PestPickerModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void PestPickerModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    // The query is part of the cache key, so each search text has its own view. Without sign-in
    // the empty view leads to "loading".
    const KeyedViewCache::View view = orchardViews ? orchardViews->cache().peek(views::pests, _query) : KeyedViewCache::View{};
    // The pointer form of any_cast gives null on a wrong type instead of throwing.
    const auto *list = view.value ? std::any_cast<QList<PestEntity>>(&*view.value) : nullptr;
    if (!list) {
        // An error counts only when there is no list; a view holding both still shows its pests.
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
        _groups->clear();
        Q_EMIT changed();
        return;
    }
    _state = QStringLiteral("ready");
    QList<QVariantMap> groups;
    // The outer loop over the kinds sets the order of the groups; inside a group the pests keep
    // the order of the list.
    for (PestKind kind : allPestKinds()) {
        QVariantList pests;
        for (const PestEntity &pest : *list)
            if (pest.kind == kind) pests << pestItem(pest);
        if (pests.isEmpty()) continue;
        groups << QVariantMap{{QStringLiteral("header"), emoji(kind) + u' ' + label(kind)}, {QStringLiteral("pests"), pests}};
    }
    _groups->setRows(std::move(groups));
    Q_EMIT changed();
}

}  // namespace tl::orchard
