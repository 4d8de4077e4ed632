#pragma once
// Names a new conversation after its first exchange: asks the small fast model for a short
// Chinese title, and falls back to the user's own words when the model gives nothing usable.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class OpenAiClient;
class SessionCostAccumulator;
class VaravavavChatClient;

/// The clients of the configured small fast model: at most one is present (by its protocol),
/// none when no usable small fast model is configured.
struct SmallFastChatClients {
    std::shared_ptr<VaravavavChatClient> varavavav;
    std::shared_ptr<OpenAiClient> openAi;
};

class ConversationTitler {
public:
    using ClientsSource = std::function<QCoro::Task<SmallFastChatClients>()>;
    using CostSource = std::function<std::shared_ptr<SessionCostAccumulator>(const QString &conversationId)>;

    ConversationTitler(ClientsSource clients, CostSource cost, std::chrono::milliseconds requestLimit = std::chrono::seconds(12));

    /// The title, or none when neither the model nor the user's words give one. Never fails.
    QCoro::Task<std::optional<QString>> generate(QString reply, QString conversationId, QString userText);

    static QString buildPrompt(const QString &userText, const QString &reply);
    static QString systemText();
    /// The model's answer as a title ("" when nothing is left).
    static QString clean(const QString &answer);
    static std::optional<QString> heuristicFromUser(const QString &userText);
    /// The first `limit` characters (code points).
    static QString truncate(const QString &text, int limit);

private:
    static QString _stripWrappingQuotes(const QString &text);
    static QString _stripPunct(const QString &text);

    QCoro::Task<std::optional<QString>> _tryLlm(QString userText, QString reply, QString conversationId);

    ClientsSource _clients;
    CostSource _cost;
    std::chrono::milliseconds _limit;
};

}  // namespace tl
