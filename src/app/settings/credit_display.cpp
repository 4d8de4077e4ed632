/*
 * Turns balances and ledger entries into display text with free functions that hold no state. The
 * balance functions test in a fixed order: absent, used up, then low. A ledger row is built from
 * three independent parts, its title, detail line and signed amount, and numbers of credits go
 * through CreditBalance so that they are grouped alike.
 */
#include "app/settings/credit_display.h"

#include <QStringList>

#include "utils/json.h"

namespace tl {

QString creditStatus(const std::optional<CreditBalance> &balance) {
    if (!balance) return QStringLiteral("none");
    // Tested before isLow() so that a zero or negative balance reads as used up, not merely low.
    if (balance->credits < 1) return QStringLiteral("empty");
    if (balance->isLow()) return QStringLiteral("low");
    return QStringLiteral("ok");
}

QString creditsCardSubtitle(const std::optional<CreditBalance> &balance) {
    if (!balance) return QStringLiteral("加载中…");
    if (balance->credits < 1) return QStringLiteral("积分已用完，内置模型暂停使用");
    if (balance->isLow()) return QStringLiteral("积分即将用完");
    return {};
}

QString creditsSummarySubtitle(const std::optional<CreditBalance> &balance) {
    if (!balance) return QStringLiteral("加载中…");
    if (balance->credits < 1) return QStringLiteral("积分已用完，内置模型暂时无法使用");
    return {};
}

QString creditsAmountText(const std::optional<CreditBalance> &balance) {
    if (!balance) return QStringLiteral("—");
    return balance->formatted() + QStringLiteral(" 积分");
}

QString ledgerRowTitle(const LedgerEntry &entry) {
    if (entry.type == QStringLiteral("topup")) return QStringLiteral("充值");
    if (entry.type == QStringLiteral("refund")) return QStringLiteral("退款");
    if (entry.type == QStringLiteral("adjustment")) return QStringLiteral("调整");
    // Usage entries and unknown types end here, titled by their model if one is recorded.
    return entry.modelId.value_or(QStringLiteral("模型用量"));
}

namespace {
QString ledgerMetaText(const Json &value) {
    // Strings are taken out directly because dump() would leave the JSON quotes around them.
    if (value.is_string()) return fromStd(value.get<std::string>());
    if (value.is_null()) return QStringLiteral("null");
    return fromStd(value.dump());
}
}  // namespace

QString ledgerRowDetail(const LedgerEntry &entry) {
    QStringList parts{ledgerTimeText(entry.createdAt)};
    const bool usage = entry.type == QStringLiteral("usage");
    // Both keys must be present, so a payment shows with its currency or not at all; it takes
    // precedence over the model.
    if (entry.meta && entry.meta->contains("currency") && entry.meta->contains("amount_paid"))
        parts << ledgerMetaText((*entry.meta)["currency"]) + QLatin1Char(' ') + ledgerMetaText((*entry.meta)["amount_paid"]);
    else if (usage && entry.modelId)
        parts << *entry.modelId;
    // A missing count is taken as 0: 1200 in and none out give "1200 tokens", while a sum of 0 is
    // left out.
    const qint64 tokens = entry.tokensIn.value_or(0) + entry.tokensOut.value_or(0);
    if (usage && tokens > 0) parts << QString::number(tokens) + QStringLiteral(" tokens");
    parts << QStringLiteral("余额 ") + CreditBalance::formatCredits(entry.creditsAfter);
    return parts.join(QStringLiteral(" · "));
}

QString ledgerRowAmount(const LedgerEntry &entry) {
    const bool spending = entry.amount < 0;
    // The sign is written here, so the number is passed on without it: -1200 gives "-" and the
    // text for 1200. Zero counts as not spending and gets "+".
    return (spending ? QStringLiteral("-") : QStringLiteral("+")) + CreditBalance::formatCredits(spending ? -entry.amount : entry.amount);
}

QString ledgerTimeText(const QDateTime &time) { return time.toString(QStringLiteral("yyyy-MM-dd HH:mm")); }

}  // namespace tl
