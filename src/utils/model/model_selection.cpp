/*
 * Filters the model catalogue, checks keys, resolves the small fast model and maps model names
 * from skills. resolveSmallFastModel relies on both key checks to choose its error text. The
 * controller puts an optimistic id in front of the settings while a choice is being saved, and
 * takes it back when saving fails.
 */
#include "utils/model/model_selection.h"

#include <QSet>

#include "utils/errors.h"

namespace tl {

// Ids in `enabledIds` that match no available model are ignored, so the result can be empty even
// though the list is not.
std::vector<AiModel> enabledModels(const std::vector<AiModel> &available, const QStringList &enabledIds) {
    if (enabledIds.isEmpty()) return available;
    const QSet<QString> wanted(enabledIds.begin(), enabledIds.end());
    std::vector<AiModel> out;
    for (const AiModel &model : available)
        if (wanted.contains(model.id)) out.push_back(model);
    return out;
}

// For example "a:b:c" gives "c", and an id ending in ":" gives an empty text.
QString modelIdTail(const QString &id) {
    const qsizetype colon = id.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? id : id.mid(colon + 1);
}

// Compares keys as they stand, without trimming. A model without children has nothing missing.
bool hasMissingApiKey(const AiModel &model) {
    if (model.source == AiModelSource::builtin) return false;
    for (const auto &[role, sub] : model.children) {
        if (sub.apiKey.isEmpty() || sub.apiKey == QLatin1String("REPLACE_KEY_HERE") || sub.apiKey == QLatin1String("REPLACE_ME"))
            return true;
    }
    return false;
}

bool lacksDeviceKey(const AiModel &model) {
    if (model.source == AiModelSource::builtin) return false;
    for (const auto &[role, sub] : model.children)
        if (sub.apiKey.trimmed().isEmpty()) return true;
    return false;
}

QString deviceKeyMissingMessage(const QString &who, const AiModel &model) {
    return who + QStringLiteral("「") + model.displayName +
           QStringLiteral("」：此设备尚未保存该模型的 API 密钥。请在「设置 -> AI 模型」中编辑该模型，填入密钥后重试。");
}

// The parameters are taken by value because the coroutine still uses them after its suspension,
// when a caller's temporaries may be gone.
QCoro::Task<std::optional<AiModel>> resolveSmallFastModel(std::vector<AiModel> available, std::optional<QString> chosenId,
                                                          std::function<QCoro::Task<std::optional<QString>>()> defaultId) {
    if (available.empty()) co_return std::nullopt;
    std::optional<QString> id = chosenId;
    // The default is looked up when no choice was made. A chosen id that is not available does not
    // fall back to it but ends in the last throw.
    if (!id && defaultId) {
        auto read = defaultId();
        id = co_await std::move(read);
    }
    if (!id)
        throw StateError(QStringLiteral("未配置默认辅助模型：cc_ai_models 需要有一行 is_default_small_fast = true，请在「系统设置 -> AI 模型 -> 高级」选择一个辅助模型。"));
    const QString tail = modelIdTail(*id);
    for (const AiModel &model : available) {
        if (model.id != *id) continue;
        // Checked first, since it catches empty and blank keys; what remains for hasMissingApiKey
        // is the placeholders.
        if (lacksDeviceKey(model)) throw StateError(deviceKeyMissingMessage(QStringLiteral("辅助模型"), model));
        if (hasMissingApiKey(model))
            throw StateError(QStringLiteral("辅助模型 [") + tail +
                             QStringLiteral("] 的 API 密钥未配置或格式不正确。请前往「系统设置 -> API 密钥」配置该模型依赖的所有子端点密钥后重试。"));
        co_return model;
    }
    throw StateError(QStringLiteral("辅助模型 [") + tail +
                     QStringLiteral("] 不可用：未启用或不存在。请在「系统设置 -> AI 模型 -> 高级」重新选择一个辅助模型。"));
}

std::optional<QString> resolveSkillModelOverride(const std::optional<QString> &name) {
    if (!name) return std::nullopt;
    QString text = name->trimmed().toLower();
    if (text.isEmpty()) return std::nullopt;
    // Drops the four-character suffix, so "Sonata[1m]" becomes "sonata" and then the full name
    // below. A text that was nothing but the suffix is empty afterwards and yields none.
    if (text.endsWith(QLatin1String("[1m]"))) text = text.left(text.size() - 4).trimmed();
    if (text.isEmpty()) return std::nullopt;
    if (text == QLatin1String("sonata")) return QStringLiteral("zazova-sonata-4.6");
    // A hyphen marks a full model name, which passes through in lower case; any other single word
    // gives none.
    if (text.contains(QLatin1Char('-'))) return text;
    return std::nullopt;
}

std::optional<QString> SmallFastModelController::smallFastModelId() const {
    if (_optimisticId) return _optimisticId;
    return _settings ? _settings->smallFastModelId() : std::nullopt;
}

QCoro::Task<void> SmallFastModelController::select(AiModel model) {
    // Kept for the rollback. When it is none, a failure makes the settings' own choice show again.
    const std::optional<QString> previous = _optimisticId;
    _optimisticId = model.id;
    std::exception_ptr failure;
    try {
        if (!_settings) throw StateError(QStringLiteral("user_settings 尚未就绪，辅助模型选择未保存，请重试"));
        // False means not loaded yet, so the coroutine waits up to `settingsWaitLimit` and tries
        // once more. The wait can also end with a load error, hence the second check.
        if (!_settings->setSmallFastModelId(model.id)) {
            auto wait = _settings->waitUntilLoaded(settingsWaitLimit);
            if (!co_await std::move(wait))
                throw StateError(QStringLiteral("user_settings 尚未就绪，辅助模型选择未保存，请重试"));
            if (!_settings->setSmallFastModelId(model.id))
                throw StateError(QStringLiteral("user_settings 尚未就绪，辅助模型选择未保存，请重试"));
        }
        auto flush = _settings->flush();
        co_await std::move(flush);
        // Cleared after the flush has succeeded; from here on smallFastModelId() reads the
        // settings.
        _optimisticId.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _optimisticId = previous;
        std::rethrow_exception(failure);
    }
}

}  // namespace tl
