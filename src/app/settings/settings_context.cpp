#include "app/settings/settings_context.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSet>

#include "app/router.h"
#include "app/state/app_update_notice.h"
#include "app/state/preference_stores.h"
#include "app/toast.h"
#include "services/settings_sync/user_settings_controller.h"

namespace tl {

namespace {
QPointer<SettingsContext> g_settingsContext;
}

SettingsContext::SettingsContext(QObject *parent) : QObject(parent) { g_settingsContext = this; }

SettingsContext::~SettingsContext() = default;

void SettingsContext::setUpdates(AppUpdateCoordinator *coordinator) { updates = coordinator; }

SettingsContext *SettingsContext::instance() {
    if (!g_settingsContext) new SettingsContext(qApp);
    return g_settingsContext.data();
}

SettingsContext *SettingsContext::create(QQmlEngine *, QJSEngine *) {
    SettingsContext *c = instance();
    QJSEngine::setObjectOwnership(c, QJSEngine::CppOwnership);
    return c;
}

UserSettingsController *SettingsContext::settingsController() const {
    UserSettingsController *c = settingsGetter ? settingsGetter() : nullptr;
    return c && !c->isDisposed() ? c : nullptr;
}

UserSettingsPtr SettingsContext::settings() const {
    UserSettingsController *c = settingsController();
    return c ? c->settings() : nullptr;
}

std::optional<QString> SettingsContext::userId() const {
    const SettingsScopeInputs inputs = scopeInputs();
    if (inputs.signedIn()) return inputs.userId;
    return std::nullopt;
}

InterfacePreferences *SettingsBoundModel::preferences() const { return _context ? _context->preferences.data() : nullptr; }

AppUpdateCoordinator *SettingsBoundModel::appUpdates() const { return _context ? _context->updates.data() : nullptr; }

void SettingsBoundModel::setContext(SettingsContext *context) {
    if (context == _context) return;
    if (_context) disconnect(_context, nullptr, this, nullptr);
    _context = context;
    if (context) bind();
    Q_EMIT contextChanged();
    // What the page shows was read without a context until now: every property is read again.
    const QMetaObject *meta = metaObject();
    QSet<int> told;
    for (int i = SettingsBoundModel::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaMethod notify = meta->property(i).notifySignal();
        if (!notify.isValid() || notify.parameterCount() != 0 || told.contains(notify.methodIndex())) continue;
        told.insert(notify.methodIndex());
        notify.invoke(this, Qt::DirectConnection);
    }
}

void SettingsContext::exitPage(const QString &fallbackRoute) {
    if (!router) return;
    if (router->canPop()) router->pop();
    else router->go(fallbackRoute);
}

void SettingsContext::openRoute(const QString &name, bool replace) {
    if (!router) return;
    if (replace) router->goNamed(name);
    else router->pushNamed(name);
}

void SettingsContext::openLocation(const QString &location) {
    if (router) router->push(location);
}

void SettingsContext::toast(const QString &type, const QString &message) {
    if (type == QStringLiteral("success")) AppToast::success(message);
    else if (type == QStringLiteral("error")) AppToast::error(message);
    else if (type == QStringLiteral("warning")) AppToast::warning(message);
    else AppToast::info(message);
}

QString SettingsContext::glyph(const QString &icon) {
    static const QHash<QString, QString> glyphs{
        {QStringLiteral("support_agent"), QStringLiteral("☺")}, {QStringLiteral("tune"), QStringLiteral("⚙")},
        {QStringLiteral("robot"), QStringLiteral("◉")},         {QStringLiteral("shield"), QStringLiteral("⛨")},
        {QStringLiteral("hub"), QStringLiteral("⌘")},           {QStringLiteral("webhook"), QStringLiteral("⚓")},
        {QStringLiteral("devices"), QStringLiteral("▭")},       {QStringLiteral("puzzle"), QStringLiteral("✚")},
        {QStringLiteral("palette"), QStringLiteral("◐")},       {QStringLiteral("forum"), QStringLiteral("✉")},
        {QStringLiteral("info"), QStringLiteral("ⓘ")},          {QStringLiteral("lock"), QStringLiteral("⚿")},
        {QStringLiteral("edit_note"), QStringLiteral("✎")},     {QStringLiteral("coin"), QStringLiteral("◎")},
        {QStringLiteral("refresh"), QStringLiteral("⟳")},       {QStringLiteral("help"), QStringLiteral("?")},
        {QStringLiteral("add"), QStringLiteral("+")},           {QStringLiteral("more"), QStringLiteral("⋯")},
        {QStringLiteral("person"), QStringLiteral("☻")},        {QStringLiteral("error"), QStringLiteral("⚠")},
        {QStringLiteral("up"), QStringLiteral("↑")},            {QStringLiteral("down"), QStringLiteral("↓")},
        {QStringLiteral("chevron"), QStringLiteral("›")},
    };
    return glyphs.value(icon);
}

}  // namespace tl
