/*
 * Holds the form's fields and flags and announces their changes through one shared signal; the
 * error texts are not stored but computed from the fields at each read. Setters return early on an
 * equal value, so writing back the same text signals nothing. Submitting turns the errors on,
 * stops at the first unmet rule and only then starts the controller's coroutine through
 * launchGuarded.
 */
#include "app/login_page_model.h"

#include <QRegularExpression>
#include <QUrl>

#include "app/guarded_launcher.h"
#include "app/state/auth/auth_controller.h"
#include "app/toast.h"
#include "utils/log.h"
#include "utils/open_url.h"
#include "utils/preferences.h"

namespace tl {

QString legalDocTitle(LegalDoc doc) {
    return doc == LegalDoc::terms ? QStringLiteral("用户协议") : QStringLiteral("隐私政策");
}

QString legalDocUrl(LegalDoc doc) {
    // The loop below cuts trailing slashes, so a setting that ends in one or more of them still
    // gives a single slash before the page name.
    QString site = Preferences::instance().getString(QStringLiteral("website_url")).value_or(QStringLiteral("https://tolvane.app"));
    while (site.endsWith(u'/')) site.chop(1);
    return site + (doc == LegalDoc::terms ? QStringLiteral("/terms.html") : QStringLiteral("/privacy.html"));
}

LoginPageModel::LoginPageModel(QObject *parent) : QObject(parent) {}

LoginPageModel::LoginPageModel(AuthController *auth, QObject *parent) : QObject(parent), _auth(auth) {}

void LoginPageModel::setAuth(AuthController *auth) {
    if (_auth == auth) return;
    _auth = auth;
    Q_EMIT authChanged();
}

void LoginPageModel::setConsentGiven(bool value) {
    if (_consentGiven == value) return;
    _consentGiven = value;
    Q_EMIT changed();
}
// Every keystroke re-runs the validation through the change signal, so a fixed field's error
// goes away at once.
void LoginPageModel::setEmail(const QString &value) {
    if (_email == value) return;
    _email = value;
    Q_EMIT changed();
}
void LoginPageModel::setUsername(const QString &value) {
    if (_username == value) return;
    _username = value;
    Q_EMIT changed();
}
void LoginPageModel::setPassword(const QString &value) {
    if (_password == value) return;
    _password = value;
    Q_EMIT changed();
}

QString LoginPageModel::emailError() const {
    if (!_showFieldErrors) return {};
    const QString email = _email.trimmed();
    if (email.isEmpty()) return QStringLiteral("请填写邮箱");
    if (!email.contains(u'@')) return QStringLiteral("邮箱格式不正确");
    return {};
}

QString LoginPageModel::usernameError() const {
    // Sign-in has no use for a user name, so a bad one left over from sign-up mode must not block
    // it.
    if (!_showFieldErrors || !_signUpMode) return {};
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{3,30}$"));
    const QString name = _username.trimmed().toLower();
    if (name.isEmpty()) return QStringLiteral("请填写用户名");
    if (!pattern.match(name).hasMatch()) return QStringLiteral("用户名格式不正确");
    return {};
}

QString LoginPageModel::passwordError() const {
    if (!_showFieldErrors) return {};
    if (_password.isEmpty()) return QStringLiteral("请填写密码");
    // The length rule holds for sign-up only: five UTF-16 units fail and six pass, while sign-in
    // accepts any password that is not empty. Spaces count, since the password is not trimmed.
    if (_signUpMode && _password.size() < 6) return QStringLiteral("密码至少 6 位");
    return {};
}

bool LoginPageModel::hasFieldError() const {
    return !emailError().isEmpty() || !usernameError().isEmpty() || !passwordError().isEmpty();
}

void LoginPageModel::toggleQrMode() {
    _qrMode = !_qrMode;
    Q_EMIT changed();
}

void LoginPageModel::toggleSignUpMode() {
    _signUpMode = !_signUpMode;
    // Errors are hidden again so that the other mode does not start with complaints about a form
    // not yet submitted in it; the typed text stays.
    _showFieldErrors = false;
    Q_EMIT changed();
    if (_auth) _auth->clearError();
}

void LoginPageModel::toggleObscurePassword() {
    _obscurePassword = !_obscurePassword;
    Q_EMIT changed();
}

void LoginPageModel::submit() {
    // Must be set before hasFieldError() is asked: the error methods return empty text while this
    // flag is false, so an empty form would pass.
    _showFieldErrors = true;
    Q_EMIT changed();
    if (hasFieldError()) return;
    // Consent is checked after the fields, and for sign-up only.
    if (_signUpMode && !_consentGiven) {
        AppToast::info(QStringLiteral("请先阅读并同意《用户协议》和《隐私政策》"));
        return;
    }
    AuthController *auth = _auth;
    if (!auth) {
        logLine(QStringLiteral("[login] the form has no auth controller; nothing was sent"));
        return;
    }
    const QString email = _email.trimmed();
    // The controller records a failure in its state, where the error box shows it.
    auto ignore = [](const QString &) {};
    // The callback that does nothing is still needed: without one, launchGuarded would write the
    // failure to the log.
    if (_signUpMode) {
        const QString username = _username.trimmed();
        Q_EMIT submitted(email, _password, username);
        launchGuarded(this, auth->signUp(email, _password, username), ignore);
    } else {
        Q_EMIT submitted(email, _password, QString());
        launchGuarded(this, auth->signIn(email, _password), ignore);
    }
}

void LoginPageModel::openLegalDoc(const QString &doc) {
    // Any string other than "privacy" selects the terms.
    const LegalDoc which = doc == QLatin1String("privacy") ? LegalDoc::privacy : LegalDoc::terms;
    const QUrl url(legalDocUrl(which));
    if (!url.isValid()) return;
    try {
        openUrlInSystemBrowser(url.toString());
    } catch (...) {
        // A browser that cannot be opened is not the sign-in's concern.
    }
}

}  // namespace tl
