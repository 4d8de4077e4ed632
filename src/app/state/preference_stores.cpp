/*
 * Keeps three interface settings in one process-wide struct and mirrors them to Preferences.
 * Loading copies the stored values into that struct; the value() readers then answer from memory,
 * and each update changes the struct before it writes. InterfacePreferences holds its own copies,
 * taken at construction, so ensureInterfacePreferenceStores has to finish before one is created,
 * or it starts from the defaults. Its update methods go through the store first and signal their
 * views only after the write has succeeded.
 */
#include "app/state/preference_stores.h"

#include <QPointer>

#include "utils/errors.h"
#include "utils/preferences.h"

namespace tl {
namespace {
struct Values {
    ChatDisplayMode displayMode = ChatDisplayMode::normal;
    CloseBehavior closeBehavior = CloseBehavior::ask;
    bool credits = false;
};
Values &v() {
    static Values values;
    return values;
}
const QString kDisplayKey = QStringLiteral("chat_display_mode");
const QString kCloseKey = QStringLiteral("windows_close_behavior");
const QString kCreditsKey = QStringLiteral("show_top_bar_credits");

// Turns a false result from setValue into an exception, which reaches whoever awaits the update()
// that called this.
void write(const QString &key, const Json &value) {
    if (!Preferences::instance().setValue(key, value))
        throw std::runtime_error("Failed to write preference " + key.toStdString());
}
}  // namespace

QString closeBehaviorName(CloseBehavior behavior) {
    switch (behavior) {
    case CloseBehavior::ask: return QStringLiteral("ask");
    case CloseBehavior::minimizeToTray: return QStringLiteral("minimizeToTray");
    case CloseBehavior::quit: return QStringLiteral("quit");
    }
    // Reached only when the value matches no enumerator, for example after a cast from an int.
    return {};
}

ChatDisplayMode ChatDisplayModeStore::value() { return v().displayMode; }
ChatDisplayModeSignal *ChatDisplayModeStore::changes() {
    static ChatDisplayModeSignal signal;
    return &signal;
}
QCoro::Task<void> ChatDisplayModeStore::ensureInitialized() {
    const auto stored = Preferences::instance().getString(kDisplayKey);
    // The stored text is matched against chatDisplayModeName, the same function update() writes
    // with, so reading and writing cannot drift apart. Missing or unknown text matches nothing and
    // leaves the current value.
    for (auto mode : {ChatDisplayMode::quiet, ChatDisplayMode::normal, ChatDisplayMode::verbose})
        if (stored && *stored == chatDisplayModeName(mode)) {
            v().displayMode = mode;
            break;
        }
    co_return;
}
QCoro::Task<void> ChatDisplayModeStore::update(ChatDisplayMode mode) {
    if (v().displayMode != mode) {
        v().displayMode = mode;
        Q_EMIT changes()->changed();
    }
    // Runs even when the mode is unchanged, so a value that so far is only the in-memory default
    // still gets stored.
    write(kDisplayKey, Json(chatDisplayModeName(mode).toStdString()));
    co_return;
}
void ChatDisplayModeStore::resetForTesting() {
    if (v().displayMode == ChatDisplayMode::normal) return;
    v().displayMode = ChatDisplayMode::normal;
    Q_EMIT changes()->changed();
}

CloseBehavior CloseBehaviorStore::value() { return v().closeBehavior; }
QCoro::Task<void> CloseBehaviorStore::ensureInitialized() {
    const auto stored = Preferences::instance().getString(kCloseKey);
    for (auto b : {CloseBehavior::ask, CloseBehavior::minimizeToTray, CloseBehavior::quit})
        if (stored && *stored == closeBehaviorName(b)) {
            v().closeBehavior = b;
            break;
        }
    co_return;
}
QCoro::Task<void> CloseBehaviorStore::update(CloseBehavior behavior) {
    v().closeBehavior = behavior;
    write(kCloseKey, Json(closeBehaviorName(behavior).toStdString()));
    co_return;
}
void CloseBehaviorStore::resetForTesting() { v().closeBehavior = CloseBehavior::ask; }

bool ShowTopBarCreditsStore::value() { return v().credits; }
QCoro::Task<void> ShowTopBarCreditsStore::ensureInitialized() {
    // Unlike in the two enum stores, a missing preference here overwrites the in-memory value with
    // false.
    v().credits = Preferences::instance().getBool(kCreditsKey).value_or(false);
    co_return;
}
QCoro::Task<void> ShowTopBarCreditsStore::update(bool show) {
    v().credits = show;
    write(kCreditsKey, Json(show));
    co_return;
}
void ShowTopBarCreditsStore::resetForTesting() { v().credits = false; }

InterfacePreferences::InterfacePreferences(QObject *parent)
    : QObject(parent),
      _displayMode(ChatDisplayModeStore::value()),
      _closeBehavior(CloseBehaviorStore::value()),
      _credits(ShowTopBarCreditsStore::value()) {}

QCoro::Task<void> InterfacePreferences::updateChatDisplayMode(ChatDisplayMode mode) {
    // The object may be destroyed while the store's task is awaited, so self is tested before any
    // member is read. If the write throws, neither the copy nor the signal is reached.
    QPointer<InterfacePreferences> self(this);
    co_await ChatDisplayModeStore::update(mode);
    if (!self || _displayMode == mode) co_return;
    _displayMode = mode;
    Q_EMIT chatDisplayModeChanged();
}

QCoro::Task<void> InterfacePreferences::updateCloseBehavior(CloseBehavior behavior) {
    QPointer<InterfacePreferences> self(this);
    co_await CloseBehaviorStore::update(behavior);
    if (!self || _closeBehavior == behavior) co_return;
    _closeBehavior = behavior;
    Q_EMIT closeBehaviorChanged();
}

QCoro::Task<void> InterfacePreferences::updateShowTopBarCredits(bool show) {
    QPointer<InterfacePreferences> self(this);
    co_await ShowTopBarCreditsStore::update(show);
    if (!self || _credits == show) co_return;
    _credits = show;
    Q_EMIT showTopBarCreditsChanged();
}

QCoro::Task<void> ensureInterfacePreferenceStores() {
    co_await ChatDisplayModeStore::ensureInitialized();
    co_await ShowTopBarCreditsStore::ensureInitialized();
    co_await CloseBehaviorStore::ensureInitialized();
}

}  // namespace tl
