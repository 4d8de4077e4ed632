/*
 * Loads the billing ledger page by page into a list model and shows the live balance beside it.
 * loadFirstPage() empties the list and starts over; loadMore() appends below the last row. Fetches
 * run as coroutines that may end after the page is closed or the user has changed, so each carries
 * the value _serial had when it started, and a result whose number is outdated is dropped. A scope
 * change goes through refresh(), which clears the paging flags before loading again.
 */
#include "app/settings/credits_page.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/settings/credit_display.h"
#include "app/settings/credits_card.h"
#include "app/settings/settings_context.h"
#include "services/billing/credits.h"

namespace tl {

// The list is flat: Qt asks for the children of a row with a valid parent, and there are none.
int LedgerListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_entries.size()); }

QVariant LedgerListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(_entries.size())) return {};
    const LedgerEntry &e = _entries[size_t(index.row())];
    switch (role) {
    case TitleRole: return ledgerRowTitle(e);
    case DetailRole: return ledgerRowDetail(e);
    case AmountRole: return ledgerRowAmount(e);
    case SpendingRole: return e.amount < 0;
    case IdRole: return e.id;
    default: return {};
    }
}

QHash<int, QByteArray> LedgerListModel::roleNames() const {
    return {{TitleRole, "title"}, {DetailRole, "detail"}, {AmountRole, "amount"}, {SpendingRole, "spending"}, {IdRole, "entryId"}};
}

void LedgerListModel::reset(std::vector<LedgerEntry> entries) {
    beginResetModel();
    _entries = std::move(entries);
    endResetModel();
}

void LedgerListModel::append(const std::vector<LedgerEntry> &entries) {
    // An empty insert would give beginInsertRows() a last row before the first, such as 50 to 49.
    // With 50 rows shown and 50 added, the range is 50 to 99.
    if (entries.empty()) return;
    beginInsertRows({}, int(_entries.size()), int(_entries.size() + entries.size()) - 1);
    _entries.insert(_entries.end(), entries.begin(), entries.end());
    endInsertRows();
}

CreditsSettingsPageModel::CreditsSettingsPageModel(QObject *parent)
    : SettingsBoundModel(parent), _watch(new CreditBalanceWatch(this)), _rows(new LedgerListModel(this)) {
    connect(_watch, &CreditBalanceWatch::changed, this, &CreditsSettingsPageModel::balanceChanged);
}

CreditsSettingsPageModel::CreditsSettingsPageModel(SettingsContext *context, QObject *parent)
    : CreditsSettingsPageModel(parent) {
    setContext(context);
}

void CreditsSettingsPageModel::bind() {
    // The watch connects to scopeChanged before the page does, so on a change of user it already
    // follows the new stream when refresh() runs.
    _watch->setContext(context());
    connect(context(), &SettingsContext::scopeChanged, this, &CreditsSettingsPageModel::refresh);
    Q_EMIT balanceChanged();
    loadFirstPage();
}

QString CreditsSettingsPageModel::status() const { return creditStatus(_watch->balance()); }
QString CreditsSettingsPageModel::amountText() const { return creditsAmountText(_watch->balance()); }
QString CreditsSettingsPageModel::subtitle() const { return creditsSummarySubtitle(_watch->balance()); }

void CreditsSettingsPageModel::loadFirstPage() {
    // Outdates every fetch still under way, of the first page or a further one.
    const int serial = ++_serial;
    _firstState = QStringLiteral("loading");
    _firstError.clear();
    // Makes moreAvailable() false until the new page is in.
    _firstPageSize = 0;
    _rows->reset({});
    Q_EMIT changed();
    const SettingsScopeInputs scope = scopeInputs();
    if (!scope.ledger) {
        // Signed out: an empty ledger.
        _firstState = QStringLiteral("loaded");
        Q_EMIT changed();
        return;
    }
    ++_fetches;
    auto run = [](QPointer<CreditsSettingsPageModel> self, BillingLedgerRepository *ledger, QString userId,
                  int serial) -> QCoro::Task<void> {
        std::vector<LedgerEntry> page;
        QString error;
        try {
            auto fetch = ledger->fetch(userId);
            page = co_await std::move(fetch);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // If the user changes while fetch 3 runs, _serial becomes 4 and the old user's rows are
        // dropped here, without a signal.
        if (!self || serial != self->_serial) co_return;
        if (error.isEmpty()) {
            self->_firstState = QStringLiteral("loaded");
            // Must be read before the page is moved into the model, which leaves the vector
            // without its rows.
            self->_firstPageSize = int(page.size());
            self->_rows->reset(std::move(page));
        } else {
            self->_firstState = QStringLiteral("error");
            self->_firstError = error;
        }
        Q_EMIT self->changed();
        Q_EMIT self->pageFinished();
    };
    launchGuarded(this, run(QPointer<CreditsSettingsPageModel>(this), scope.ledger, scope.userId, serial));
}

void CreditsSettingsPageModel::loadMore() {
    // One further page at a time: a second call would ask with the same last id and append the
    // same rows twice.
    if (_loadingMore || _reachedEnd) return;
    const SettingsScopeInputs scope = scopeInputs();
    if (!scope.ledger) return;
    if (_rows->entries().empty()) return;
    _loadingMore = true;
    ++_fetches;
    Q_EMIT changed();
    // Relies on the rows being ordered newest first, so that the last one has the smallest id.
    const qint64 beforeId = _rows->entries().back().id;
    auto run = [](QPointer<CreditsSettingsPageModel> self, BillingLedgerRepository *ledger, QString userId, qint64 beforeId,
                  int serial) -> QCoro::Task<void> {
        std::vector<LedgerEntry> page;
        bool failed = false;
        try {
            auto fetch = ledger->fetch(userId, beforeId);
            page = co_await std::move(fetch);
        } catch (const std::exception &) {
            failed = true;  // silent: the button comes back
        }
        if (!self || serial != self->_serial) co_return;
        self->_loadingMore = false;
        if (!failed) {
            self->_rows->append(page);
            // A full page leaves the end open: a ledger of exactly 100 rows takes a third, empty
            // fetch to find it. After a failure the flag stays unset, so the same page can be
            // asked for again.
            if (int(page.size()) < kPageSize) self->_reachedEnd = true;
        }
        Q_EMIT self->changed();
        Q_EMIT self->pageFinished();
    };
    launchGuarded(this, run(QPointer<CreditsSettingsPageModel>(this), scope.ledger, scope.userId, beforeId, _serial));
}

void CreditsSettingsPageModel::refresh() {
    // Must be cleared here, because a further page still under way is dropped by its serial and
    // never clears the flag itself; loadMore() would then refuse every call.
    _loadingMore = false;
    _reachedEnd = false;
    _watch->reload();
    loadFirstPage();
}

}  // namespace tl
