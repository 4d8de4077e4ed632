#pragma once
// The page contexts the composition owns, as QML reaches them: the shell hands each to its engine
// before the window loads, and the singleton of the context's type takes the one of its engine.
// An engine that was handed none (a test loading one component on an engine of its own) gets a
// context of its own, owned by that engine, so no context is shared behind the owner's back.
#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqml.h>

namespace tl {

/// Hands `context` to `engine` as the one its type's singleton returns; the caller keeps owning it.
void provideEngineContext(QQmlEngine *engine, QObject *context);
/// The context of `className` handed to `engine`, or none.
QObject *engineContext(QQmlEngine *engine, const char *className);

/// The body of a context's QML `create()`: the one handed to the engine, else the one `make`
/// makes, owned by the engine (its parent).
template <class T, class Make>
T *engineContextOrMake(QQmlEngine *engine, Make make) {
    if (auto *provided = qobject_cast<T *>(engineContext(engine, T::staticMetaObject.className()))) {
        QJSEngine::setObjectOwnership(provided, QJSEngine::CppOwnership);
        return provided;
    }
    T *own = make();
    provideEngineContext(engine, own);
    QJSEngine::setObjectOwnership(own, QJSEngine::CppOwnership);
    return own;
}

/// The same for a context that needs nothing but its parent.
template <class T>
T *engineContextOrOwn(QQmlEngine *engine) {
    return engineContextOrMake<T>(engine, [engine] { return new T(engine); });
}

/// The context of the engine that created `view` (an object QML made); none for an object C++ made.
template <class T>
T *engineContextFor(const QObject *view) {
    QQmlEngine *engine = view ? qmlEngine(view) : nullptr;
    return engine ? engineContextOrOwn<T>(engine) : nullptr;
}

}  // namespace tl
