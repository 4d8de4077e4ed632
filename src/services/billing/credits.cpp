/*
 * Turns backend rows into balances and ledger entries, and keeps one user's balance current.
 * Ledger pages are read on request, newest first, with an entry id as the cursor. The balance
 * arrives through an OwnRowWatch whose rows all pass through take(), which stores the result
 * before it emits a signal; a failure sets the error and leaves the last known balance in place.
 */
#include "services/billing/credits.h"

#include <cmath>

#include "services/supabase/query_builder.h"
#include "services/supabase/own_row_watch.h"
#include "utils/errors.h"
#include "utils/preferences.h"

namespace tl {
namespace {

// 3.9 becomes 3 and -3.9 becomes -3. Integers skip the detour through double, which would lose
// exactness above 2^53.
qint64 truncated(const Json &value) {
    if (value.is_null()) return 0;
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number()) return qint64(std::trunc(value.get<double>()));
    throw ArgumentError(QStringLiteral("Expected a number"));
}

// Keeps "not recorded" (column absent or null) apart from a real 0, which truncated() alone would
// merge.
std::optional<qint64> optionalTruncated(const Json &row, const char *column) {
    const Json value = row.value(column, Json());
    if (value.is_null()) return std::nullopt;
    return truncated(value);
}

}  // namespace

CreditBalance CreditBalance::fromRow(const Json &row) { return CreditBalance{truncated(row.value("credits", Json()))}; }

QString CreditBalance::formatCredits(qint64 n) {
    const QString digits = QString::number(n < 0 ? -n : n);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
        // at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The sign is added afterwards so
        // that it doesn't count as a digit.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += QLatin1Char(',');
        out += digits[i];
    }
    return n < 0 ? QStringLiteral("-") + out : out;
}

// Numbers are read strictly and throw on a wrong type, while an unusable type, date, model or meta
// falls back to its default.
LedgerEntry LedgerEntry::fromRow(const Json &row) {
    LedgerEntry entry;
    entry.id = truncated(row.value("id", Json()));
    const Json type = row.value("type", Json());
    if (type.is_string()) entry.type = fromStd(type.get<std::string>());
    entry.amount = truncated(row.value("amount", Json()));
    entry.creditsAfter = truncated(row.value("credits_after", Json()));
    // Set first so that a missing or unparsable date leaves a valid QDateTime, the epoch, rather
    // than an invalid one.
    entry.createdAt = QDateTime::fromSecsSinceEpoch(0);
    const Json created = row.value("created_at", Json());
    if (created.is_string()) {
        const QDateTime parsed = QDateTime::fromString(fromStd(created.get<std::string>()), Qt::ISODateWithMs);
        if (parsed.isValid()) entry.createdAt = parsed.toLocalTime();
    }
    const Json model = row.value("model_id", Json());
    if (model.is_string()) entry.modelId = fromStd(model.get<std::string>());
    entry.tokensIn = optionalTruncated(row, "tokens_in");
    entry.tokensOut = optionalTruncated(row, "tokens_out");
    const Json meta = row.value("meta", Json());
    if (meta.is_object()) entry.meta = meta;
    // The entry doesn't keep the session; a value of another type still rejects the whole row.
    const Json session = row.value("session_id", Json());
    if (!session.is_null() && !session.is_string()) throw ArgumentError(QStringLiteral("session_id must be text or null"));
    return entry;
}

// To read the next older page, pass the id of the last entry received: after a page ending at 71,
// `beforeId` 71 continues with ids below it, and entries added meanwhile don't shift the pages.
// One row that fromRow rejects fails the whole page.
QCoro::Task<std::vector<LedgerEntry>> BillingLedgerRepository::fetch(QString userId, std::optional<qint64> beforeId) {
    QueryBuilder query(_client, QStringLiteral("billing_ledger"));
    query.select(QStringLiteral("id,type,amount,credits_after,model_id,session_id,tokens_in,tokens_out,meta,created_at"))
        .eq(QStringLiteral("user_id"), toStd(userId));
    if (beforeId) query.lt(QStringLiteral("id"), *beforeId);
    query.order(QStringLiteral("id"), false).limit(50);
    auto run = query.execute();
    const Json rows = co_await std::move(run);
    std::vector<LedgerEntry> entries;
    for (const Json &row : rows) entries.push_back(LedgerEntry::fromRow(row));
    co_return entries;
}

BalanceStream::BalanceStream(BackendClient *client, RealtimeClient *realtime, std::optional<QString> userId, QObject *parent)
    : QObject(parent), _userId(std::move(userId)) {
    if (!_userId || _userId->isEmpty() || !client || !realtime) {  // a single none: value() stays empty
        _userId.reset();
        return;
    }
    // The callbacks hold a bare `this`; the stream owns the watch, so both go together.
    _watch = std::make_unique<OwnRowWatch>(
        client, realtime,
        OwnRowWatch::Row{QStringLiteral("user_balances"), QStringLiteral("user_id"), QStringLiteral("credits"), QStringLiteral("balance-")},
        *_userId, [this](const Json &row) { take(row); },
        [this](const QString &error) {
            _error = error;
            Q_EMIT failed(error);
        });
}

BalanceStream::~BalanceStream() = default;

// Repeats the prefix given to the watch in the constructor; change the two together.
QString BalanceStream::channelName() const { return QStringLiteral("balance-") + _userId.value_or(QString()); }

QCoro::Task<void> BalanceStream::seed() {
    if (_watch) co_await _watch->read();
}

void BalanceStream::take(const Json &row) {
    try {
        // A user without a row has never been credited: the balance is 0, not "still loading".
        _hasRow = row.is_object();
        // If fromRow throws, the assignment doesn't happen and the previous balance stays, though
        // _hasRow already reflects the new row.
        _value = _hasRow ? CreditBalance::fromRow(row) : CreditBalance{};
        _error.reset();
        Q_EMIT changed(_value);
    } catch (const std::exception &e) {
        _error = QString::fromUtf8(e.what());
        Q_EMIT failed(*_error);
    }
}

}  // namespace tl
