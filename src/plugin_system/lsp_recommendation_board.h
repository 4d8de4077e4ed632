#pragma once
// The language-server plugin recommendation waiting in each conversation: the tools publish at
// most one per conversation, the conversation's chat area takes it and asks the user.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "plugin_system/lsp_recommendation.h"

namespace tl {

struct SessionScope;

/// One for the process, built by the composition over the device's recommendation choices.
class LspRecommendationBoard : public QObject {
    Q_OBJECT
public:
    explicit LspRecommendationBoard(LspRecommendationStore &store, QObject *parent = nullptr);
    /// The user's choices (disabled, never for a plugin) the look-ups respect and the answers store.
    LspRecommendationStore &store() const { return _store; }
    void publish(const QString &conversationId, const LspPluginRecommendation &recommendation);
    /// The waiting recommendation, removed from the board.
    std::optional<LspPluginRecommendation> take(const QString &conversationId);

Q_SIGNALS:
    void published(const QString &conversationId);

private:
    LspRecommendationStore &_store;
    QHash<QString, LspPluginRecommendation> _waiting;
};

/// After the agent wrote or edited `path`: looks for an installable language-server plugin for
/// the file and publishes the first one on `board`, once in the life of the conversation scope.
/// Runs in the background; finds nothing without a user or a board.
void maybeTriggerLspRecommendation(QPointer<LspRecommendationBoard> board, std::shared_ptr<SessionScope> scope, const QString &userId,
                                   const QString &conversationId, const QString &path);

}  // namespace tl
