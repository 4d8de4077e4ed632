#pragma once
// The view model of the hooks page: the user's personal hooks per event with their counts,
// the switch that turns them all off (and refreshes the hooks of running conversations), the
// event and hook detail dialogs' contents, and the requests that hand every hook change to the
// assistant through the clipboard and the chat composer. Header values of HTTP hooks never
// leave the settings: the dialogs and requests show a placeholder in their place.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_event.h"

#include "app/components/row_list_model.h"
#include "app/settings/settings_context.h"

namespace tl {

/// The number of hooks stored under the event (all groups).
int hookCountFor(HookEvent event, const HooksSettings &hooks);
/// The hooks of the 25 events (keys that name no event are not counted).
int totalHooks(const HooksSettings &hooks);
/// Events with hooks first, then the others, each part in event order.
QList<HookEvent> orderedHookEvents(const HooksSettings &hooks);
/// "命令", "提示词", "子代理", "HTTP".
QString hookKindLabel(const HookConfig &hook);
/// The (label, value) rows of the hook detail dialog; header values masked.
QList<std::pair<QString, QString>> hookFields(const HookConfig &hook);
/// The request to add (or change) a hook at the event, with the context block of all events
/// and the user's hooks.
QString buildHookAddPrompt(HookEvent event, const HooksSettings &hooks, bool isAdd);
/// The request to change one hook.
QString buildHookEditPrompt(const HookConfig &hook);

class HooksSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool disableAll READ disableAll NOTIFY changed)
    /// The switch can be used: settings loaded and no change being applied.
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    /// "N 条已配置", or "" without hooks.
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    /// [{event, when, count}] in display order.
    Q_PROPERTY(tl::RowListModelBase *events READ eventsRows CONSTANT)
    /// [{event, when, matcherHint, effect}] in event order, for the help dialog.
    Q_PROPERTY(QVariantList helpEvents READ helpEvents CONSTANT)
public:
    explicit HooksSettingsPageModel(QObject *parent = nullptr);
    explicit HooksSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    /// The rows of `events()`, kept in step with it for the view.
    MapListModel *eventsRows() const { return _eventsRows; }

    bool disableAll() const;
    bool switchEnabled() const;
    QString totalText() const;
    QVariantList events() const;
    static QVariantList helpEvents();

    /// {title, subtitle, matcherLine, effect, empty, askLabel, groups: [{label, countText,
    /// hooks: [{kind, label, summary}]}]}.
    Q_INVOKABLE QVariantMap eventDialog(const QString &event) const;
    /// {subtitle, fields: [{label, value}]} of one hook of the event.
    Q_INVOKABLE QVariantMap hookDetail(const QString &event, int group, int index) const;
    /// The event dialog's request (reads the settings now).
    Q_INVOKABLE QString addPrompt(const QString &event) const;
    Q_INVOKABLE QString editPrompt(const QString &event, int group, int index) const;

    Q_INVOKABLE void setDisableAll(bool value);
    /// Puts the request on the clipboard and into the chat composer, and opens the chat.
    Q_INVOKABLE void askAi(const QString &prompt);

Q_SIGNALS:
    void changed();
    /// The switch's change and the snapshot refresh ended (tests wait for it).
    void actionFinished();

private:
    void bind() override;
    void showRows();
    MapListModel *_eventsRows;
    HooksSettings hooks() const;
    HookConfigPtr hookAt(const QString &event, int group, int index) const;
    static QCoro::Task<void> refreshSnapshot(UserSettingsPtr current, SettingsScopeInputs scope);

    bool _saving = false;
};

}  // namespace tl
