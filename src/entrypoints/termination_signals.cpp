/*
 * Carries a signal from the handler to the event loop: the handler writes the signal number into a
 * socket pair, and a notifier wakes drain, which emits it. If the pair cannot be made, no handler
 * is installed and the signals keep their previous actions.
 */
#include "entrypoints/termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tl {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the number goes down the pipe, the event loop does the rest.
void onSignal(int signalNumber) {
    // The handler can interrupt code that is about to read errno, and write may overwrite it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
    _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (!_notifier) return;
    // The handlers go before the descriptors close, or a late signal would write to a closed or
    // reused descriptor.
    for (int s : kSignals) std::signal(s, SIG_DFL);
    delete _notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void TerminationSignals::drain() {
    // The socket is non-blocking, so the loop empties it and then stops; several signals behind
    // one wake-up are each emitted.
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) Q_EMIT terminationRequested(byte);
}

}  // namespace tl
