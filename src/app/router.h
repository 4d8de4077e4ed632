#pragma once
// Maps every location of the application to a page, sends a visitor without a backend session
// to the sign-in page and a signed-in user away from it, and re-evaluates that rule on every
// authentication event.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace tl {

class AuthSource;

struct RouteMatch {
    QString location;  // as requested (with query)
    QString path;      // the matched path, without query
    QString name;
    QString page;      // the page the view shows ("main", "login", "error", a settings page …)
    QString kind;      // "none" (no transition), "dialog" (full-screen dialog), "page"
    QString title;     // page-frame title, when the page has one
    QVariantMap params;
    QString error;     // for the error page
    bool operator==(const RouteMatch &) const = default;
};

class AppRouter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY changed)
    Q_PROPERTY(QString currentPage READ currentPage NOTIFY changed)
    Q_PROPERTY(QString currentName READ currentName NOTIFY changed)
    Q_PROPERTY(QString currentKind READ currentKind NOTIFY changed)
    Q_PROPERTY(QString currentTitle READ currentTitle NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QVariantMap params READ params NOTIFY changed)
    Q_PROPERTY(int depth READ depth NOTIFY changed)
    /// Raised whenever a fresh page object is needed (not for /c/ → /c/ switches).
    Q_PROPERTY(int pageSerial READ pageSerial NOTIFY changed)
public:
    static constexpr int kRedirectLimit = 5;

    explicit AppRouter(AuthSource *auth, QObject *parent = nullptr);

    /// Matches a location against the route table (no redirects).
    static std::optional<RouteMatch> match(const QString &location);
    /// Matches and follows the global and route-level redirects; the error page when nothing
    /// matches or the chain is too long.
    RouteMatch resolve(const QString &location) const;
    /// The location of a route name with its parameters.
    static std::optional<QString> locationForName(const QString &name, const QVariantMap &params = {});

    QString currentPath() const { return top().path; }
    QString currentPage() const { return top().page; }
    QString currentName() const { return top().name; }
    QString currentKind() const { return top().kind; }
    QString currentTitle() const { return top().title; }
    QString errorText() const { return top().error; }
    QVariantMap params() const { return top().params; }
    int depth() const { return int(_stack.size()); }
    int pageSerial() const { return _pageSerial; }
    const RouteMatch &top() const { return _stack.back(); }

    Q_INVOKABLE void go(const QString &location);
    Q_INVOKABLE void push(const QString &location);
    /// The top page gives way to the location's page (a saved editor to what it saved).
    Q_INVOKABLE void replace(const QString &location);
    Q_INVOKABLE void goNamed(const QString &name, const QVariantMap &params = {});
    Q_INVOKABLE void pushNamed(const QString &name, const QVariantMap &params = {});
    Q_INVOKABLE bool canPop() const { return _stack.size() > 1; }
    Q_INVOKABLE void pop();
    /// The page frame's back arrow: pop when possible, otherwise go to "/".
    Q_INVOKABLE void back();
    /// Runs the redirect again for the current location (authentication changed).
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void changed();

private:
    void setStack(std::vector<RouteMatch> stack, bool freshPage);
    QPointer<AuthSource> _auth;
    std::vector<RouteMatch> _stack;
    int _pageSerial = 0;
};

/// Shows the main page only once the user settings document has loaded.
class SettingsReadyGate : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
public:
    using QObject::QObject;
    QString state() const { return _state; }
    void setState(const QString &state);
    /// The error view's "重试": ask the settings controller to load again.
    Q_INVOKABLE void retry();
    std::function<void()> onRetry;

Q_SIGNALS:
    void stateChanged();

private:
    QString _state = QStringLiteral("loading");
};

}  // namespace tl
