/*
 * Keeps a page's context on its engine as a dynamic property keyed by class name and reads it back
 * by that key; the property holds a QPointer, so a context deleted earlier reads as null.
 */
#include "app/engine_contexts.h"

#include <QPointer>
#include <QVariant>

namespace tl {

namespace {
QByteArray engineContextKey(const char *className) { return QByteArrayLiteral("_tl_context_") + className; }
}  // namespace

void provideEngineContext(QQmlEngine *engine, QObject *context) {
    if (!engine || !context) return;
    engine->setProperty(engineContextKey(context->metaObject()->className()).constData(),
                        QVariant::fromValue(QPointer<QObject>(context)));
}

QObject *engineContext(QQmlEngine *engine, const char *className) {
    if (!engine) return nullptr;
    return engine->property(engineContextKey(className).constData()).value<QPointer<QObject>>().data();
}

}  // namespace tl
