#pragma once
// The language-server plugin recommendation waiting in each conversation: the tools publish at
// most one per conversation, the conversation's chat area takes it and asks the user.
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "plugin_system/lsp_recommendation.h"

namespace tl {

struct SessionScope;

class LspRecommendationBoard : public QObject {
    Q_OBJECT
public:
    static LspRecommendationBoard &instance();
    void publish(const QString &conversationId, const LspPluginRecommendation &recommendation);
    /// The waiting recommendation, removed from the board.
    std::optional<LspPluginRecommendation> take(const QString &conversationId);

Q_SIGNALS:
    void published(const QString &conversationId);

private:
    QHash<QString, LspPluginRecommendation> _waiting;
};

/// After the agent wrote or edited `path`: looks for an installable language-server plugin for
/// the file and publishes the first one, once in the life of the conversation scope. Runs in
/// the background; finds nothing without a user.
void maybeTriggerLspRecommendation(std::shared_ptr<SessionScope> scope, const QString &userId,
                                   const QString &conversationId, const QString &path);

}  // namespace tl
