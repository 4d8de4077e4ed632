/*
 * Keeps one waiting recommendation per conversation and runs the background search that fills it.
 * The search publishes its first match, and published() tells listeners to fetch it with take(). A
 * flag in the session scope limits this to one per scope.
 */
#include "plugin_system/lsp_recommendation_board.h"

#include "services/state/session_scope.h"
#include "utils/log.h"

namespace tl {

LspRecommendationBoard::LspRecommendationBoard(LspRecommendationStore &store, QObject *parent) : QObject(parent), _store(store) {}

void LspRecommendationBoard::publish(const QString &conversationId, const LspPluginRecommendation &recommendation) {
    // Stored before the signal, so a directly connected slot can already take() it.
    _waiting.insert(conversationId, recommendation);
    Q_EMIT published(conversationId);
}

std::optional<LspPluginRecommendation> LspRecommendationBoard::take(const QString &conversationId) {
    const auto it = _waiting.constFind(conversationId);
    if (it == _waiting.constEnd()) return std::nullopt;
    // Copied out first, because erasing invalidates the iterator.
    LspPluginRecommendation recommendation = *it;
    _waiting.erase(it);
    return recommendation;
}

namespace {

QCoro::Task<void> findLspRecommendation(QPointer<LspRecommendationBoard> board, std::shared_ptr<SessionScope> scope, QString userId,
                                        QString conversationId, QString path) {
    QList<LspPluginRecommendation> found;
    try {
        auto matching = getMatchingLspPlugins(userId, path, board->store());
        found = co_await std::move(matching);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[lsp] plugin recommendation lookup failed: ") + QString::fromUtf8(e.what()));
        co_return;
    }
    // Checked again after the wait: the board may be gone, or a parallel search may have
    // published. An empty result leaves the flag unset, so a later file can still trigger a
    // suggestion.
    if (!board || found.isEmpty() || scope->lspRecommendationShown) co_return;
    scope->lspRecommendationShown = true;
    board->publish(conversationId, found.first());
}

}  // namespace

void maybeTriggerLspRecommendation(QPointer<LspRecommendationBoard> board, std::shared_ptr<SessionScope> scope, const QString &userId,
                                   const QString &conversationId, const QString &path) {
    if (!board || !scope || userId.isEmpty() || scope->lspRecommendationShown) return;
    findLspRecommendation(std::move(board), std::move(scope), userId, conversationId, path);  // not awaited
}

}  // namespace tl
