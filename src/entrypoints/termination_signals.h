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

Q_SIGNALS:
    void terminationRequested(int signalNumber);

private:
    void drain();

    QSocketNotifier *_notifier = nullptr;
};

}  // namespace tl
