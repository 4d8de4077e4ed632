#pragma once
// Which model a conversation talks to: the user's pick for it, else the default for new
// conversations (the last used model, the small fast model, the catalogue default, the first
// enabled model), refused when one of its keys is missing.
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"

namespace tl {

/// The last model the user chose, per user, in the preferences ("last_used_chat_model_id:<uid>").
class LastUsedModelStore {
public:
    static QString keyFor(const QString &userId);
    static std::optional<QString> read(const QString &userId);
    /// Writes only when the stored value differs.
    static void write(const QString &userId, const QString &modelId);
};

/// The model pick of one conversation ("" is the conversation the composer is about to create).
class SessionModelIdController {
public:
    using UserIdGetter = std::function<std::optional<QString>()>;
    /// Records the pick in the conversation's transcript (when one exists).
    using TranscriptRecorder = std::function<QCoro::Task<void>(QString conversationId, QString modelId)>;

    SessionModelIdController(QString conversationId, UserIdGetter userId, TranscriptRecorder recorder = {})
        : _conversationId(std::move(conversationId)), _userId(std::move(userId)), _recorder(std::move(recorder)) {}

    const std::optional<QString> &state() const { return _state; }
    const QString &conversationId() const { return _conversationId; }

    /// Nothing when the id is already held; else holds it, remembers it as the user's last used
    /// model and records it in the transcript (not for the composer's "" conversation).
    QCoro::Task<void> select(AiModel model);
    /// The id recorded in a loaded conversation; "" is ignored.
    void hydrate(const QString &modelId);

private:
    QString _conversationId;
    UserIdGetter _userId;
    TranscriptRecorder _recorder;
    std::optional<QString> _state;
};

/// The default of a conversation without its own pick.
std::optional<QString> newConversationDefaultModelId(const std::optional<QString> &userId,
                                                     const std::optional<QString> &smallFastModelId,
                                                     const std::optional<QString> &catalogueDefaultId);

/// The conversation's model among the enabled ones: the effective id (the last model carrying
/// it), else the default id, else the first enabled model; none when nothing is enabled. Throws
/// the Chinese StateError of `assertSecrets` when a key is missing.
std::optional<AiModel> pickSessionModel(const std::vector<AiModel> &enabled, const std::optional<QString> &effectiveId,
                                        const std::optional<QString> &defaultId);

/// Refuses a model one of whose sub-models has an empty or placeholder key (built-in models
/// are not checked: the proxy holds their keys).
void assertSecrets(const AiModel &model);

}  // namespace tl
