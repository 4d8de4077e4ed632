#pragma once
// How credits read on screen: the status of a balance (the colour both credit views share),
// the card's and the summary's status lines, and the title and detail line of a ledger row.
#include <QDateTime>
#include <QString>

#include <optional>

#include "services/billing/credits.h"

namespace tl {

/// "none" (absent: grey), "empty" (0 or less: red), "low" (1 to 499: amber), "ok" (green).
QString creditStatus(const std::optional<CreditBalance> &balance);
/// The card's status line: loading, used up, running low, or empty for a healthy balance.
QString creditsCardSubtitle(const std::optional<CreditBalance> &balance);
/// The summary's line: only for an absent or used-up balance (none for a low one).
QString creditsSummarySubtitle(const std::optional<CreditBalance> &balance);
/// "—" when absent, else the grouped number followed by " 积分".
QString creditsAmountText(const std::optional<CreditBalance> &balance);

QString ledgerRowTitle(const LedgerEntry &entry);
QString ledgerRowDetail(const LedgerEntry &entry);
/// "-" or "+" and the grouped absolute amount.
QString ledgerRowAmount(const LedgerEntry &entry);
/// "yyyy-MM-dd HH:mm" of the time as held (ledger times are held in local time).
QString ledgerTimeText(const QDateTime &time);

}  // namespace tl
