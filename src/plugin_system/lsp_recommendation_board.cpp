#include "plugin_system/lsp_recommendation_board.h"

#include "services/state/session_scope.h"
#include "utils/log.h"

namespace tl {

LspRecommendationBoard &LspRecommendationBoard::instance() {
    static LspRecommendationBoard board;
    return board;
}

void LspRecommendationBoard::publish(const QString &conversationId, const LspPluginRecommendation &recommendation) {
    _waiting.insert(conversationId, recommendation);
    Q_EMIT published(conversationId);
}

std::optional<LspPluginRecommendation> LspRecommendationBoard::take(const QString &conversationId) {
    const auto it = _waiting.constFind(conversationId);
    if (it == _waiting.constEnd()) return std::nullopt;
    LspPluginRecommendation recommendation = *it;
    _waiting.erase(it);
    return recommendation;
}

namespace {

QCoro::Task<void> findLspRecommendation(std::shared_ptr<SessionScope> scope, QString userId, QString conversationId,
                                        QString path) {
    QList<LspPluginRecommendation> found;
    try {
        auto matching = getMatchingLspPlugins(userId, path);
        found = co_await std::move(matching);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[lsp] plugin recommendation lookup failed: ") + QString::fromUtf8(e.what()));
        co_return;
    }
    if (found.isEmpty() || scope->lspRecommendationShown) co_return;
    scope->lspRecommendationShown = true;
    LspRecommendationBoard::instance().publish(conversationId, found.first());
}

}  // namespace

void maybeTriggerLspRecommendation(std::shared_ptr<SessionScope> scope, const QString &userId, const QString &conversationId,
                                   const QString &path) {
    if (!scope || userId.isEmpty() || scope->lspRecommendationShown) return;
    findLspRecommendation(std::move(scope), userId, conversationId, path);  // not awaited
}

}  // namespace tl
