#pragma once
// The signed-in user's orchard as the orchard pages reach it, the QML singleton "OrchardContext":
// the composition owns one that follows the signed-in scope, and every orchard page model is
// handed it (its `context`). It answers the scope's orchard views, none while signed out, and
// says when they were replaced or one of their values changed.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "services/orchard/care_daily_tasks.h"

class QQmlEngine;
class QJSEngine;

namespace tl {
class AuthScope;
class FeatureSummariesNotifier;
class UserSettingsSource;
}

namespace tl::orchard {

class OrchardViews;

class OrchardContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrchardContext)
    QML_SINGLETON
public:
    /// Not default-constructible, so that QML takes the composition's context through create().
    /// `summaries` hears of every change, as the sidebar's orchard summaries read these views
    /// too (none: nobody is told).
    explicit OrchardContext(QObject *parent, FeatureSummariesNotifier *summaries = nullptr);
    ~OrchardContext() override;
    static OrchardContext *create(QQmlEngine *engine, QJSEngine *);

    /// Answers the orchard of `auth`'s signed-in scope from now on.
    void followAuthScope(AuthScope *auth);
    /// Answers `views` (none: signed out) until the next call; the caller keeps owning them.
    void setViews(OrchardViews *views);
    OrchardViews *views() const;
    /// `views()` of this context for as long as it lives (none after), for the code that keeps
    /// a reader rather than the context: the domain's tools and the sidebar's summaries.
    std::function<OrchardViews *()> viewsReader() const;

    /// Tells the orchard's daily list which schedule domains the user's personas enable, now and
    /// whenever the settings change.
    void followScheduleDomains(UserSettingsSource *settings);

Q_SIGNALS:
    /// The views were replaced, or one of their values changed.
    void changed();

private:
    QPointer<OrchardViews> _views;
    std::function<QList<DailyTaskList::ScheduleDomain>()> _scheduleDomains;
    QMetaObject::Connection _scopeConnection;
    QMetaObject::Connection _settingsConnection;
};

/// The base of the orchard pages' view models: the context they read, handed by the view
/// (`context: OrchardContext`) or, in C++, by `setContext`. Without one a model shows the
/// signed-out state.
class OrchardBoundModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(tl::orchard::OrchardContext *context READ context WRITE setContext NOTIFY contextChanged REQUIRED)
public:
    using QObject::QObject;
    explicit OrchardBoundModel(OrchardContext *context, QObject *parent = nullptr) : QObject(parent) { setContext(context); }
    OrchardContext *context() const { return _context.data(); }
    void setContext(OrchardContext *context);
    /// The signed-in orchard of the context; none without a context or while signed out.
    OrchardViews *orchard() const { return _context ? _context->views() : nullptr; }

Q_SIGNALS:
    void contextChanged();
    /// A context was handed over, or what it answers changed.
    void orchardChanged();

private:
    QPointer<OrchardContext> _context;
    QMetaObject::Connection _connection;
};

}  // namespace tl::orchard
