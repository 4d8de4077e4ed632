#pragma once
// The client side of the credits that built-in models are paid with: the signed-in user's live
// balance (`user_balances`), the paged ledger (`billing_ledger`), the balance's displays and
// the preference whether the top bar shows the credit chip.
#include <QDateTime>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/supabase/own_row_watch.h"
#include "utils/json.h"

namespace tl {

class BackendClient;
class RealtimeClient;

struct CreditBalance {
    qint64 credits = 0;
    bool operator==(const CreditBalance &) const = default;

    /// credits = the row's "credits" truncated toward zero (0 when null); a non-number throws.
    static CreditBalance fromRow(const Json &row);
    /// 0 < credits < 500 (an empty or negative balance is not "low", it is empty).
    bool isLow() const { return credits > 0 && credits < 500; }
    QString formatted() const { return formatCredits(credits); }
    /// Digits with "," before every group of three from the right, "-" in front when negative.
    static QString formatCredits(qint64 n);
};

struct LedgerEntry {
    qint64 id = 0;
    QString type = QStringLiteral("usage");
    qint64 amount = 0;
    qint64 creditsAfter = 0;
    QDateTime createdAt;
    std::optional<QString> modelId;
    std::optional<qint64> tokensIn;
    std::optional<qint64> tokensOut;
    std::optional<Json> meta;
    bool operator==(const LedgerEntry &) const = default;

    static LedgerEntry fromRow(const Json &row);
};

class BillingLedgerRepository {
public:
    explicit BillingLedgerRepository(BackendClient *client) : _client(client) {}
    /// The user's newest 50 entries (below `beforeId` when given), newest first.
    QCoro::Task<std::vector<LedgerEntry>> fetch(QString userId, std::optional<qint64> beforeId = std::nullopt);

private:
    BackendClient *_client;
};

/// The live balance of one user: realtime changes of the user's row, a seed read at once and
/// every 15 seconds as a safety net. Destroying it removes the channel and stops the timer.
class BalanceStream : public QObject {
    Q_OBJECT
public:
    /// No user: one none is published and nothing else happens.
    BalanceStream(BackendClient *client, RealtimeClient *realtime, std::optional<QString> userId, QObject *parent = nullptr);
    ~BalanceStream() override;

    const std::optional<CreditBalance> &value() const { return _value; }
    const std::optional<QString> &error() const { return _error; }
    /// Whether the backend keeps a balance row for the user. A user without one was never
    /// credited nor charged: the value reads 0, but nothing has run out.
    bool hasRow() const { return _hasRow; }
    QString channelName() const;
    bool isActive() const { return _watch && _watch->isActive(); }
    void setPollIntervalMs(int ms) {
        if (_watch) _watch->setPollIntervalMs(ms);
    }

    /// The seed read: publishes the row's balance, 0 when there is no row, the failure as an error.
    QCoro::Task<void> seed();

Q_SIGNALS:
    void changed(const std::optional<tl::CreditBalance> &balance);
    void failed(const QString &error);

private:
    void take(const Json &row);

    std::optional<QString> _userId;
    std::unique_ptr<OwnRowWatch> _watch;
    std::optional<CreditBalance> _value;
    bool _hasRow = false;
    std::optional<QString> _error;
};

}  // namespace tl
