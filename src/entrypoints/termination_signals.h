#pragma once
// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the event-loop thread (through a
// self-pipe), so that a process asked to end goes through its orderly quit (and stops the
// processes it started) instead of dying at once. One instance per process.
#include <QObject>

class QSocketNotifier;

namespace tl {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    /// Installs the handlers; the destructor restores the default actions.
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    /// The first signal received, 0 while none has come.
    int received() const { return _received; }

Q_SIGNALS:
    void terminationRequested(int signalNumber);

private:
    void drain();

    QSocketNotifier *_notifier = nullptr;
    int _received = 0;
};

}  // namespace tl
