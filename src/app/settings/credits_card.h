#pragma once
// The view model of the credits card on the models page: the live balance with its status and
// the switch that keeps the credits chip in the top bar.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "services/billing/credits.h"

#include "app/settings/settings_context.h"

namespace tl {

/// The live balance of the signed-in user as both credit views read it; follows the user's
/// balance stream across sign-in and sign-out.
class CreditBalanceWatch : public QObject {
    Q_OBJECT
public:
    explicit CreditBalanceWatch(QObject *parent = nullptr);
    /// Follows the balance of `context`'s signed-in user (none: no balance).
    void setContext(SettingsContext *context);
    std::optional<CreditBalance> balance() const;
    /// Reads the balance again.
    void reload();

Q_SIGNALS:
    void changed();

private:
    void attach();
    QPointer<SettingsContext> _context;
    QPointer<BalanceStream> _stream;
};

class CreditsCardModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "none", "empty", "low" or "ok": the status colour.
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString amountText READ amountText NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool showTopBarCredits READ showTopBarCredits WRITE setShowTopBarCredits NOTIFY changed)
public:
    explicit CreditsCardModel(QObject *parent = nullptr);
    explicit CreditsCardModel(SettingsContext *context, QObject *parent = nullptr);
    QString status() const;
    QString amountText() const;
    QString subtitle() const;
    bool showTopBarCredits() const;
    void setShowTopBarCredits(bool show);
    /// Opens the credits page.
    Q_INVOKABLE void openCredits();

Q_SIGNALS:
    void changed();

private:
    void bind() override;
    CreditBalanceWatch *_watch;
};

}  // namespace tl
