/*
 * Follows one balance stream at a time and passes its news on to the card. CreditBalanceWatch
 * listens to the context for scope changes, and attach() then swaps the stream it is connected to.
 * The card holds no balance of its own: each getter asks the watch, and the single changed signal
 * covers the balance, its texts and the top bar switch.
 */
#include "app/settings/credits_card.h"

#include "app/guarded_launcher.h"
#include "app/settings/credit_display.h"
#include "app/settings/settings_context.h"
#include "app/state/preference_stores.h"

namespace tl {

CreditBalanceWatch::CreditBalanceWatch(QObject *parent) : QObject(parent) {}

void CreditBalanceWatch::setContext(SettingsContext *context) {
    // Without this, a replaced context would go on triggering attach().
    if (_context) disconnect(_context, nullptr, this, nullptr);
    _context = context;
    if (context)
        connect(context, &SettingsContext::scopeChanged, this, [this] {
            attach();
            Q_EMIT changed();
        });
    // Sets the stream without emitting changed, so the caller has to announce the new balance
    // itself, as CreditsCardModel::bind() does.
    attach();
}

void CreditBalanceWatch::attach() {
    BalanceStream *stream = _context ? _context->scopeInputs().balance : nullptr;
    // Connecting again to the same stream would deliver each of its signals twice.
    if (stream == _stream) return;
    if (_stream) disconnect(_stream, nullptr, this, nullptr);
    _stream = stream;
    if (!stream) return;
    connect(stream, &BalanceStream::changed, this, &CreditBalanceWatch::changed);
    // A failed read must replace a shown balance with the error state.
    connect(stream, &BalanceStream::failed, this, &CreditBalanceWatch::changed);
}

std::optional<CreditBalance> CreditBalanceWatch::balance() const {
    // A failed read shows as absent.
    if (!_stream || _stream->error()) return std::nullopt;
    return _stream->value();
}

void CreditBalanceWatch::reload() {
    // The scope may have moved on, so the read must start on its current stream. The result is not
    // used here; the view hears of it through the signals connected in attach().
    attach();
    if (!_stream) return;
    launchGuarded(this, _stream->seed());
}

CreditsCardModel::CreditsCardModel(QObject *parent) : SettingsBoundModel(parent), _watch(new CreditBalanceWatch(this)) {
    connect(_watch, &CreditBalanceWatch::changed, this, &CreditsCardModel::changed);
}

CreditsCardModel::CreditsCardModel(SettingsContext *context, QObject *parent) : CreditsCardModel(parent) { setContext(context); }

void CreditsCardModel::bind() {
    // Comes before the emit below so that the getters already read from the new stream.
    _watch->setContext(context());
    if (InterfacePreferences *prefs = preferences())
        connect(prefs, &InterfacePreferences::showTopBarCreditsChanged, this, &CreditsCardModel::changed);
    Q_EMIT changed();
}

QString CreditsCardModel::status() const { return creditStatus(_watch->balance()); }
QString CreditsCardModel::amountText() const { return creditsAmountText(_watch->balance()); }
QString CreditsCardModel::subtitle() const { return creditsCardSubtitle(_watch->balance()); }

bool CreditsCardModel::showTopBarCredits() const {
    InterfacePreferences *prefs = preferences();
    return prefs ? prefs->showTopBarCredits() : ShowTopBarCreditsStore::value();
}

void CreditsCardModel::setShowTopBarCredits(bool show) {
    InterfacePreferences *prefs = preferences();
    if (prefs) launchGuarded(this, prefs->updateShowTopBarCredits(show));
    else launchGuarded(this, ShowTopBarCreditsStore::update(show));
    // The static store has no signal connected here, so without InterfacePreferences this is the
    // only notice of the change.
    Q_EMIT changed();
}

void CreditsCardModel::openCredits() {
    if (context()) context()->openRoute(QStringLiteral("settings_credits"));
}

}  // namespace tl
