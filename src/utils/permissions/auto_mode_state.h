#pragma once
// Auto-mode bookkeeping that outlives a single decision: the session's denial counters and
// the record of one denial shown to the user.
#include <QDateTime>
#include <QString>

namespace tl {

/// Classifier denial counters of one conversation session, shared by every copy of the
/// session's permission context.
class AutoModeDenials {
public:
    int consecutive() const { return _consecutive; }
    int total() const { return _total; }

    void recordDenial() {
        ++_consecutive;
        ++_total;
    }
    void recordSuccess() { _consecutive = 0; }
    void resetAfterPrompt() {
        _consecutive = 0;
        _total = 0;
    }

private:
    int _consecutive = 0;  // denials since the last allow in auto mode
    int _total = 0;        // denials since the counters were last reset
};

struct AutoModeDenial {
    QString toolName;
    QString displayName;  // the tool's user-facing name for this call
    QString reason;       // the classifier's reason
    QDateTime time;       // local date and time of the denial
    bool operator==(const AutoModeDenial &) const = default;
};

}  // namespace tl
