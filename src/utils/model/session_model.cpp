/*
 * Holds a conversation's model pick, remembers it as the user's last used model, and settles which
 * enabled model a session gets. A pick comes in through select() or, for a loaded conversation,
 * through hydrate(); both write the last used model, which newConversationDefaultModelId later
 * reads back first. pickSessionModel turns the resulting ids into a model and checks its keys.
 */
#include "utils/model/session_model.h"

#include "utils/errors.h"
#include "utils/model/model_selection.h"
#include "utils/preferences.h"

namespace tl {

QString LastUsedModelStore::keyFor(const QString &userId) { return QStringLiteral("last_used_chat_model_id:") + userId; }

std::optional<QString> LastUsedModelStore::read(const QString &userId) {
    return Preferences::instance().getString(keyFor(userId));
}

void LastUsedModelStore::write(const QString &userId, const QString &modelId) {
    // With nothing stored, read() gives none, which equals no id, so the first write goes through.
    if (read(userId) == modelId) return;
    Preferences::instance().setString(keyFor(userId), modelId);
}

QCoro::Task<void> SessionModelIdController::select(AiModel model) {
    if (_state == model.id) co_return;
    // Set before the recorder is awaited, so state() shows the pick at once; a failing recorder
    // undoes neither this nor the last used model.
    _state = model.id;
    if (const auto userId = _userId ? _userId() : std::nullopt; userId && !userId->isEmpty())
        LastUsedModelStore::write(*userId, model.id);
    if (!_conversationId.isEmpty() && _recorder) {
        auto record = _recorder(_conversationId, model.id);
        co_await std::move(record);
    }
}

// Does not call the recorder, as the id already comes from the conversation. The last used model
// is updated even when the id is already held.
void SessionModelIdController::hydrate(const QString &modelId) {
    if (modelId.isEmpty()) return;
    if (_state != modelId) _state = modelId;
    if (const auto userId = _userId ? _userId() : std::nullopt; userId && !userId->isEmpty())
        LastUsedModelStore::write(*userId, modelId);
}

// The ids are not compared with the enabled models here; pickSessionModel passes over an id it
// cannot find.
std::optional<QString> newConversationDefaultModelId(const std::optional<QString> &userId,
                                                     const std::optional<QString> &smallFastModelId,
                                                     const std::optional<QString> &catalogueDefaultId) {
    if (userId && !userId->isEmpty())
        if (auto last = LastUsedModelStore::read(*userId)) return last;
    if (smallFastModelId) return smallFastModelId;
    return catalogueDefaultId;
}

void assertSecrets(const AiModel &model) {
    if (!hasMissingApiKey(model)) return;
    if (lacksDeviceKey(model)) throw StateError(deviceKeyMissingMessage(QStringLiteral("模型"), model));
    throw StateError(QStringLiteral("选定的模型 [") + modelIdTail(model.id) +
                     QStringLiteral("] 的 API 密钥未配置或格式不正确。请前往「系统设置 -> API 密钥」配置该模型依赖的所有子端点密钥后重试。"));
}

std::optional<AiModel> pickSessionModel(const std::vector<AiModel> &enabled, const std::optional<QString> &effectiveId,
                                        const std::optional<QString> &defaultId) {
    if (enabled.empty()) return std::nullopt;
    const AiModel *picked = nullptr;
    if (effectiveId)
        for (const AiModel &model : enabled)
            if (model.id == *effectiveId) picked = &model;
    // Reached when the effective id is none or not enabled. With "a" and "b" enabled, effective
    // "x" and default "b", this picks "b"; without a match the first enabled model is taken.
    if (!picked && defaultId)
        for (const AiModel &model : enabled)
            if (model.id == *defaultId) {
                picked = &model;
                break;
            }
    if (!picked) picked = &enabled.front();
    // Checks the picked model alone: a missing key throws instead of moving on to another model.
    assertSecrets(*picked);
    return *picked;
}

}  // namespace tl
