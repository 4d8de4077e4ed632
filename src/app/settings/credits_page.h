#pragma once
// The view model of the credits page: the balance summary and the user's billing ledger,
// newest first, 50 rows a page. Further pages are fetched below the smallest id shown, so
// entries added meanwhile neither shift nor repeat the older pages.
#include <QAbstractListModel>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "services/billing/credits.h"

#include "app/settings/settings_context.h"

namespace tl {

class CreditBalanceWatch;

/// The ledger rows shown: the first page followed by the further pages.
class LedgerListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TitleRole = Qt::UserRole + 1, DetailRole, AmountRole, SpendingRole, IdRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<LedgerEntry> &entries() const { return _entries; }
    void reset(std::vector<LedgerEntry> entries);
    void append(const std::vector<LedgerEntry> &entries);

private:
    std::vector<LedgerEntry> _entries;
};

class CreditsSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString status READ status NOTIFY balanceChanged)
    Q_PROPERTY(QString amountText READ amountText NOTIFY balanceChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY balanceChanged)
    /// The first page: "loading", "error" or "loaded".
    Q_PROPERTY(QString firstPageState READ firstPageState NOTIFY changed)
    Q_PROPERTY(QString firstPageError READ firstPageError NOTIFY changed)
    Q_PROPERTY(QObject *rows READ rows CONSTANT)
    Q_PROPERTY(int rowCount READ rowCount NOTIFY changed)
    Q_PROPERTY(bool moreAvailable READ moreAvailable NOTIFY changed)
    Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)
public:
    static constexpr int kPageSize = 50;

    explicit CreditsSettingsPageModel(QObject *parent = nullptr);
    explicit CreditsSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);

    QString status() const;
    QString amountText() const;
    QString subtitle() const;
    QString firstPageState() const { return _firstState; }
    QString firstPageError() const { return _firstError; }
    LedgerListModel *rows() const { return _rows; }
    int rowCount() const { return _rows->rowCount(); }
    bool moreAvailable() const { return !_reachedEnd && _firstPageSize >= kPageSize; }
    bool loadingMore() const { return _loadingMore; }
    int fetchCount() const { return _fetches; }

    Q_INVOKABLE void loadMore();
    /// Forgets the further pages and loads the first page and the balance again.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void changed();
    void balanceChanged();
    /// A fetch (first or further page) ended.
    void pageFinished();

private:
    void bind() override;
    void loadFirstPage();

    CreditBalanceWatch *_watch;
    LedgerListModel *_rows;
    QString _firstState = QStringLiteral("loading");
    QString _firstError;
    int _firstPageSize = 0;
    bool _loadingMore = false;
    bool _reachedEnd = false;
    int _serial = 0;
    int _fetches = 0;
};

}  // namespace tl
