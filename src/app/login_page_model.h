#pragma once
// The login page's state and rules: QR or e-mail mode, sign-in or sign-up, field validation
// (shown from the first submit on), consent to the legal documents, and the submit that hands
// the form to the auth controller. One per visit of "/login".
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/state/auth/auth_controller.h"

namespace tl {

enum class LegalDoc { terms, privacy };
QString legalDocTitle(LegalDoc doc);
/// The document's address on the maker's web site (the setting "website_url").
QString legalDocUrl(LegalDoc doc);

class LoginPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    /// Where the form goes (the view sets `auth: AuthController`); nothing is sent without one.
    Q_PROPERTY(tl::AuthController *auth READ auth WRITE setAuth NOTIFY authChanged REQUIRED)
    Q_PROPERTY(bool qrMode READ qrMode NOTIFY changed)
    Q_PROPERTY(bool signUpMode READ signUpMode NOTIFY changed)
    Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY changed)
    Q_PROPERTY(bool showFieldErrors READ showFieldErrors NOTIFY changed)
    Q_PROPERTY(bool consentGiven READ consentGiven WRITE setConsentGiven NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
    Q_PROPERTY(QString usernameError READ usernameError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
public:
    explicit LoginPageModel(QObject *parent = nullptr);
    explicit LoginPageModel(AuthController *auth, QObject *parent = nullptr);

    AuthController *auth() const { return _auth; }
    void setAuth(AuthController *auth);

    bool qrMode() const { return _qrMode; }
    bool signUpMode() const { return _signUpMode; }
    bool obscurePassword() const { return _obscurePassword; }
    bool showFieldErrors() const { return _showFieldErrors; }
    bool consentGiven() const { return _consentGiven; }
    QString email() const { return _email; }
    QString username() const { return _username; }
    QString password() const { return _password; }
    void setConsentGiven(bool value);
    void setEmail(const QString &value);
    void setUsername(const QString &value);
    void setPassword(const QString &value);

    /// Empty when the field is fine or errors are not shown yet.
    QString emailError() const;
    QString usernameError() const;
    QString passwordError() const;
    bool hasFieldError() const;

    Q_INVOKABLE void toggleQrMode();
    Q_INVOKABLE void toggleSignUpMode();
    Q_INVOKABLE void toggleObscurePassword();
    /// The main button or Enter in the password field.
    Q_INVOKABLE void submit();
    /// "terms" or "privacy": opens the document in the browser; failures are ignored.
    Q_INVOKABLE void openLegalDoc(const QString &doc);

Q_SIGNALS:
    void authChanged();
    void changed();
    /// The form was handed to the controller (tests look at what was sent).
    void submitted(const QString &email, const QString &password, const QString &username);

private:
    QPointer<AuthController> _auth;
    bool _qrMode = true;
    bool _signUpMode = false;
    bool _obscurePassword = true;
    bool _showFieldErrors = false;
    bool _consentGiven = false;
    QString _email;
    QString _username;
    QString _password;
};

}  // namespace tl
