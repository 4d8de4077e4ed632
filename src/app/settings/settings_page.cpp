/*
 * Supplies the settings main page with its navigation entries and with the name, subtitle and
 * avatar of the account card. The profile is read by a coroutine at binding, on a scope change and
 * on each profile change, and a serial number lets only the latest read store its result. The
 * card's texts are computed from that profile and the account e-mail when they are asked for, so
 * emitting changed is enough to refresh them. Navigation is handed to the settings context.
 */
#include "app/settings/settings_page.h"

#include <QPointer>

#include "app/guarded_launcher.h"

namespace tl {

QString accountCardName(const std::optional<ProfileSnapshot> &profile, const std::optional<QString> &email) {
    // Empty strings count as missing: a profile with an empty display name and the user name "ann"
    // gives "@ann".
    auto present = [](const std::optional<QString> &v) { return v && !v->isEmpty(); };
    if (profile && present(profile->displayName)) return *profile->displayName;
    if (profile && present(profile->username)) return QStringLiteral("@") + *profile->username;
    if (present(email)) return *email;
    return QStringLiteral("账号");
}

QString accountCardSubtitle(const std::optional<QString> &email) {
    return email && !email->isEmpty() ? *email : QStringLiteral("点击设置头像和昵称");
}

SettingsPageModel::SettingsPageModel(QObject *parent) : SettingsBoundModel(parent) {}

SettingsPageModel::SettingsPageModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) { setContext(context); }

void SettingsPageModel::bind() {
    // A scope change clears the old profile first, so one user's name and avatar do not stay on
    // the card while the next user's are read. A plain profile change keeps the card as it is
    // until the new data arrives.
    connect(context(), &SettingsContext::scopeChanged, this, [this] { readProfile(true); });
    // The signed-in scope keeps the profile live (its row's changes and a 15 s read).
    connect(context(), &SettingsContext::profileChanged, this, [this] { readProfile(false); });
    readProfile(true);
}

void SettingsPageModel::readProfile(bool clear) {
    // Raised before the signed-out return, so a read begun for an earlier scope cannot fill the
    // card later.
    const int serial = ++_serial;
    if (clear) {
        _profile.reset();
        Q_EMIT changed();
    }
    SettingsContext *context = this->context();
    if (!context || !context->profileReader || !context->signedIn()) return;
    // The reader is passed by value, so the coroutine owns its copy while it waits and does not
    // depend on the context staying alive for it.
    auto run = [](QPointer<SettingsPageModel> self, std::function<QCoro::Task<ProfileSnapshot>()> reader, int serial) -> QCoro::Task<void> {
        std::optional<ProfileSnapshot> profile;
        try {
            auto read = reader();
            profile = co_await std::move(read);
        } catch (const std::exception &) {
            // Shown as no profile: the e-mail or "账号".
        }
        if (!self || serial != self->_serial) co_return;
        // Repeated reads often bring the same data; without this test each would make the view
        // evaluate its texts again. A failed read compares as an empty profile and so replaces one
        // that was shown.
        if (self->_profile == profile) co_return;
        self->_profile = profile;
        Q_EMIT self->changed();
    };
    launchGuarded(this, run(QPointer<SettingsPageModel>(this), context->profileReader, serial));
}

QVariantList SettingsPageModel::groups() {
    // Titles come as QString because they hold Chinese text; keys, icons and routes are plain
    // ASCII, which fromLatin1 converts unchanged. An entry that leaves out the last argument does
    // not replace the location.
    auto entry = [](const char *key, const QString &title, const char *icon, const char *route, bool replace = false) {
        return QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)},
                           {QStringLiteral("route"), QString::fromLatin1(route)},
                           {QStringLiteral("replace"), replace}};
    };
    return {
        QVariantList{entry("persona", QStringLiteral("专家管理"), "support_agent", "settings_experts", true),
                     entry("domain", QStringLiteral("功能管理"), "tune", "settings_domains", true),
                     entry("models", QStringLiteral("AI 模型"), "robot", "settings_models")},
        QVariantList{entry("permissions", QStringLiteral("权限规则"), "shield", "settings_permissions"),
                     entry("mcp", QStringLiteral("MCP"), "hub", "settings_mcp"),
                     entry("hooks", QStringLiteral("Hooks"), "webhook", "settings_hooks"),
                     entry("remote", QStringLiteral("远程管理"), "devices", "settings_remote"),
                     entry("plugins", QStringLiteral("插件"), "puzzle", "settings_plugins"),
                     entry("agents", QStringLiteral("子代理"), "robot", "settings_agents")},
        QVariantList{entry("displays", QStringLiteral("显示"), "palette", "settings_displays"),
                     entry("app_general", QStringLiteral("应用通用"), "tune", "settings_app_general")},
        QVariantList{entry("ai_chat", QStringLiteral("AI聊天管理"), "forum", "settings_ai_chat")},
        QVariantList{entry("about", QStringLiteral("关于"), "info", "settings_about")},
    };
}

void SettingsPageModel::open(const QString &route, bool replace) { if (context()) context()->openRoute(route, replace); }

// Goes by location path, whereas the entries above go by route name.
void SettingsPageModel::openAccount() { if (context()) context()->openLocation(QStringLiteral("/settings/account")); }

}  // namespace tl
