#include "app/plugins/lsp_recommendation_prompt.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "plugin_system/lsp_recommendation_board.h"

namespace tl {

namespace {
LspRecommendationPrompt *g_lspRecommendationPrompt = nullptr;
constexpr int kResultToastMs = 5000;
}  // namespace

LspRecommendationPrompt::LspRecommendationPrompt(QObject *parent) : QObject(parent) {
    g_lspRecommendationPrompt = this;
    connect(&LspRecommendationBoard::instance(), &LspRecommendationBoard::published, this,
            &LspRecommendationPrompt::published);
}

LspRecommendationPrompt::~LspRecommendationPrompt() {
    if (g_lspRecommendationPrompt == this) g_lspRecommendationPrompt = nullptr;
}

LspRecommendationPrompt *LspRecommendationPrompt::instance() {
    if (!g_lspRecommendationPrompt) new LspRecommendationPrompt(qApp);
    return g_lspRecommendationPrompt;
}

LspRecommendationPrompt *LspRecommendationPrompt::create(QQmlEngine *, QJSEngine *) {
    LspRecommendationPrompt *p = instance();
    QQmlEngine::setObjectOwnership(p, QQmlEngine::CppOwnership);
    return p;
}

QVariantMap LspRecommendationPrompt::toMap(const LspPluginRecommendation &r) {
    return {{QStringLiteral("pluginId"), r.pluginId},
            {QStringLiteral("pluginName"), r.pluginName},
            {QStringLiteral("marketplaceName"), r.marketplaceName},
            {QStringLiteral("description"), r.description.value_or(QString())},
            {QStringLiteral("extensions"), r.extensions},
            {QStringLiteral("command"), r.command},
            {QStringLiteral("trigger"), QStringLiteral("由 ") + r.extensions.join(QStringLiteral("、")) + QStringLiteral(" 文件触发")},
            {QStringLiteral("installLabel"), QStringLiteral("安装 ") + r.pluginName}};
}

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
    const std::optional<LspPluginRecommendation> waiting = LspRecommendationBoard::instance().take(conversationId);
    return waiting ? QVariant(toMap(*waiting)) : QVariant();
}

void LspRecommendationPrompt::answer(const QVariantMap &recommendation, const QString &answer, double openMs) {
    launchGuarded(this, handleAnswer(fromMap(recommendation), answer, qint64(openMs)));
}

LspRecommendationStore &LspRecommendationPrompt::store() const {
    return _store ? *_store : LspRecommendationStore::instance();
}

QCoro::Task<bool> LspRecommendationPrompt::install(LspPluginRecommendation recommendation) {
    if (!_installer) co_return false;
    try {
        auto installing = _installer(std::move(recommendation));
        co_return co_await std::move(installing);
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<void> LspRecommendationPrompt::handleAnswer(LspPluginRecommendation recommendation, QString answer, qint64 openMs) {
    if (answer == QLatin1String("yes")) {
        const QString name = recommendation.pluginName;
        auto installing = install(std::move(recommendation));
        const bool installed = co_await std::move(installing);
        if (installed) AppToast::show(name + QStringLiteral(" 已安装 · 重启后生效"), AppToastType::success, kResultToastMs);
        else AppToast::show(QStringLiteral("安装 ") + name + QStringLiteral(" 失败"), AppToastType::error, kResultToastMs);
    } else if (answer == QLatin1String("no")) {
        // A quick "not now" is a choice; one left standing for a while is an ignored offer.
        if (openMs >= kIgnoredAfterMs) store().incrementIgnoredCount();
    } else if (answer == QLatin1String("never")) {
        store().addToNeverSuggest(recommendation.pluginId);
    } else if (answer == QLatin1String("disable")) {
        store().disable();
    }
}

}  // namespace tl
