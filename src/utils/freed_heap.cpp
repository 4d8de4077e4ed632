/*
 * Gives free heap pages back through glibc's malloc_trim, at once or after a restartable delay;
 * with other C libraries nothing is released.
 */
#include "utils/freed_heap.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tl {

void releaseFreedHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void releaseFreedHeapSoon(int delayMs) {
    // Turns null when the application object deletes its child timer, so no dangling pointer is
    // reused.
    static QPointer<QTimer> timer;
    if (!QCoreApplication::instance()) return;
    if (!timer) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [] { releaseFreedHeap(); });
    }
    timer->start(delayMs);
}

}  // namespace tl
