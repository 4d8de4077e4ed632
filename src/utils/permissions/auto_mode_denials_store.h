#pragma once
// The application's record of recent auto-mode denials, newest first, for the permission
// settings page. The composition owns one for every conversation; it holds at most 20 entries.
#include <QList>
#include <QObject>

#include "utils/permissions/auto_mode_state.h"

namespace tl {

class AutoModeDenialsStore : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxEntries = 20;

    const QList<AutoModeDenial> &denials() const { return _denials; }
    /// Puts the denial first and drops the oldest beyond 20.
    void record(const AutoModeDenial &denial);

Q_SIGNALS:
    void denialsChanged();

private:
    QList<AutoModeDenial> _denials;
};

}  // namespace tl
