/*
 * Connects the board where plugin recommendations wait with the dialog that offers them. The
 * board's signal is forwarded to announce a waiting entry, take hands it over as a map, and the
 * dialog later returns that map with the user's answer. The answer is matched to a response and
 * applied against the board's store, with the configured installer wrapped so that its outcome
 * picks the kind of toast.
 */
#include "app/plugins/lsp_recommendation_prompt.h"

#include <QHash>
#include <QQmlEngine>

#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "plugin_system/lsp_recommendation_board.h"

namespace tl {

namespace {
constexpr int kResultToastMs = 5000;
}  // namespace

LspRecommendationPrompt::LspRecommendationPrompt(QObject *parent) : QObject(parent) {}

void LspRecommendationPrompt::setBoard(LspRecommendationBoard *board) {
    // Setting the same board again must not connect twice, or each publication would be announced
    // twice.
    if (_board == board) return;
    if (_board) disconnect(_board, nullptr, this, nullptr);
    _board = board;
    if (board) connect(board, &LspRecommendationBoard::published, this, &LspRecommendationPrompt::published);
}

LspRecommendationPrompt::~LspRecommendationPrompt() = default;

LspRecommendationPrompt *LspRecommendationPrompt::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrOwn<LspRecommendationPrompt>(engine);
}

QVariantMap LspRecommendationPrompt::toMap(const LspPluginRecommendation &r) {
    return {{QStringLiteral("pluginId"), r.pluginId},
            {QStringLiteral("pluginName"), r.pluginName},
            {QStringLiteral("marketplaceName"), r.marketplaceName},
            {QStringLiteral("description"), r.description.value_or(QString())},
            {QStringLiteral("extensions"), r.extensions},
            {QStringLiteral("command"), r.command},
            {QStringLiteral("trigger"), lspRecommendationTriggerText(r)},
            {QStringLiteral("installLabel"), QStringLiteral("安装 ") + r.pluginName}};
}

// Reads back what toMap wrote, except trigger and installLabel, which are display texts derived
// from the other fields. An empty description becomes none again, since toMap writes none as an
// empty text.
LspPluginRecommendation LspRecommendationPrompt::fromMap(const QVariantMap &map) {
    LspPluginRecommendation r;
    r.pluginId = map.value(QStringLiteral("pluginId")).toString();
    r.pluginName = map.value(QStringLiteral("pluginName")).toString();
    r.marketplaceName = map.value(QStringLiteral("marketplaceName")).toString();
    const QString description = map.value(QStringLiteral("description")).toString();
    if (!description.isEmpty()) r.description = description;
    r.extensions = map.value(QStringLiteral("extensions")).toStringList();
    r.command = map.value(QStringLiteral("command")).toString();
    return r;
}

QVariant LspRecommendationPrompt::take(const QString &conversationId) {
    const std::optional<LspPluginRecommendation> waiting = _board ? _board->take(conversationId) : std::nullopt;
    return waiting ? QVariant(toMap(*waiting)) : QVariant();
}

// QML numbers arrive as double; the cast drops the fraction, so 1234.9 becomes 1234 ms.
void LspRecommendationPrompt::answer(const QVariantMap &recommendation, const QString &answer, double openMs) {
    launchGuarded(this, handleAnswer(fromMap(recommendation), answer, qint64(openMs)));
}

LspRecommendationStore *LspRecommendationPrompt::store() const { return _board ? &_board->store() : nullptr; }

QCoro::Task<void> LspRecommendationPrompt::handleAnswer(LspPluginRecommendation recommendation, QString answer, qint64 openMs) {
    static const QHash<QString, LspRecommendationResponse> responses{{QStringLiteral("yes"), LspRecommendationResponse::yes},
                                                                     {QStringLiteral("no"), LspRecommendationResponse::no},
                                                                     {QStringLiteral("never"), LspRecommendationResponse::never},
                                                                     {QStringLiteral("disable"), LspRecommendationResponse::disable}};
    const auto response = responses.constFind(answer);
    LspRecommendationStore *choices = store();
    // An unknown answer, or having no board, ends here with nothing stored, installed or shown.
    if (response == responses.constEnd() || !choices) co_return;
    // Shared between the install callback, which sets it, and the toast below, which reads it. It
    // stays false when the callback never runs, so any message then shows as an error.
    auto installed = std::make_shared<bool>(false);
    // Copied before the first suspension, so a later setInstaller does not affect an answer
    // already being handled.
    const Installer installer = _installer;
    LspPluginInstaller install = [installer, installed](LspPluginRecommendation r) -> QCoro::Task<bool> {
        // A missing installer counts as a failed install.
        if (!installer) co_return false;
        auto installing = installer(std::move(r));
        *installed = co_await std::move(installing);
        co_return *installed;
    };
    // The installer reloads the plugins itself once the plugin is in.
    auto applying = applyLspRecommendationResponse(*response, std::chrono::milliseconds(openMs), std::move(recommendation),
                                                   *choices, std::move(install), {});
    const std::optional<QString> message = co_await std::move(applying);
    // No message means no toast, whatever the outcome.
    if (message) AppToast::show(*message, *installed ? AppToastType::success : AppToastType::error, kResultToastMs);
}

}  // namespace tl
