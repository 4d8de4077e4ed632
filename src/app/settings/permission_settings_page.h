#pragma once
// The view model of the permissions page: the six rule layers of the signed-in user (the open
// conversation's session layer, the active project's merged project and local layers, the
// user settings, the managed policy, the platform and the built-in defaults) with the allow
// rules that can never apply, the default permission mode with the auto-mode opt-in, the recent
// auto-mode denials, the auto-mode rule lists and the working directories. Every change is a
// permission update handed to the permission update applier.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include <qcoro/qcorotask.h>

#include "types/permission_update.h"
#include "utils/permissions/permission_rules.h"
#include "utils/permissions/shadowed_rule_detection.h"

#include "app/components/row_list_model.h"
#include "app/settings/settings_context.h"

namespace tl {

class SessionRulesController;

/// "允许", "询问", "拒绝", or the bucket text itself.
QString ruleBucketLabel(const QString &bucket);
/// The bucket's colour as "#RRGGBB" (slate for an unknown bucket).
QString ruleBucketColour(const QString &bucket);
/// Whether a rule's text form, lower-cased, contains the (already lower-cased) query.
bool ruleMatchesQuery(const PermissionRule &rule, const QString &query);
/// The key of a rule in the unreachable-rule map: the layer's name, "|" and the rule's text.
QString unreachableRuleKey(PermissionRuleLayer layer, const PermissionRule &rule);
/// The unreachable-rule map of the six layers; a later entry with the same key wins.
QHash<QString, UnreachableRule> unreachableRuleMap(const PermissionRules &rules);
/// The elapsed time as "刚刚", "N 分钟前", "N 小时前" or "N 天前" (whole units, rounded down).
QString autoModeDenialAge(const QDateTime &time, const QDateTime &now);
/// The non-empty trimmed lines of a text, in order.
QStringList autoRuleLines(const QString &text);
/// The mode of a segment value: the four named modes, else the default mode.
PermissionMode parsePermissionModeSegment(const QString &value);

class PermissionSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool autoModeEnabled READ autoModeEnabled CONSTANT)
    /// [{value, label}] of the mode control.
    Q_PROPERTY(QVariantList modeSegments READ modeSegments CONSTANT)
    /// The stored default mode when it has a segment, else "".
    Q_PROPERTY(QString selectedMode READ selectedMode NOTIFY changed)
    /// What the current conversation runs in when an answer switched it away from the default
    /// mode ("本会话当前：Accept Edits …"), else "".
    Q_PROPERTY(QString sessionModeNote READ sessionModeNote NOTIFY changed)
    /// [{title, age, reason}], newest first.
    Q_PROPERTY(tl::RowListModelBase *denials READ denialsRows CONSTANT)
    /// The auto-mode lists as they were when the page opened, joined by line breaks.
    Q_PROPERTY(QString autoAllowText READ autoAllowText CONSTANT)
    Q_PROPERTY(QString autoSoftDenyText READ autoSoftDenyText CONSTANT)
    Q_PROPERTY(QString autoEnvironmentText READ autoEnvironmentText CONSTANT)
    /// The rule groups shown: [{key, title, editable, searchable, empty, emptyHint}].
    Q_PROPERTY(tl::RowListModelBase *groups READ groupsRows CONSTANT)
    Q_PROPERTY(bool sessionClearable READ sessionClearable NOTIFY changed)
    /// [{label, path, removable}] of the directories card.
    Q_PROPERTY(tl::RowListModelBase *directories READ directoriesRows CONSTANT)
    Q_PROPERTY(QString helpText READ helpText CONSTANT)
    Q_PROPERTY(QString editorHelpText READ editorHelpText CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    explicit PermissionSettingsPageModel(QObject *parent = nullptr);
    explicit PermissionSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    /// The rows of `denials()`, kept in step with it for the view.
    MapListModel *denialsRows() const { return _denialsRows; }
    /// The rows of `directories()`, kept in step with it for the view.
    MapListModel *directoriesRows() const { return _directoriesRows; }
    /// The rows of `groups()`, kept in step with it for the view.
    MapListModel *groupsRows() const { return _groupsRows; }
    ~PermissionSettingsPageModel() override;

    static bool autoModeEnabled();
    static QVariantList modeSegments();
    QString selectedMode() const;
    QString sessionModeNote() const;
    QVariantList denials() const;
    QString autoAllowText() const { return _autoAllow; }
    QString autoSoftDenyText() const { return _autoSoftDeny; }
    QString autoEnvironmentText() const { return _autoEnvironment; }
    QVariantList groups() const;
    bool sessionClearable() const { return !_rules.session.isEmpty(); }
    QVariantList directories() const;
    static QString helpText();
    static QString editorHelpText();
    bool busy() const { return _busy; }

    /// The six layers as the page shows them now.
    const PermissionRules &rules() const { return _rules; }
    const QHash<QString, UnreachableRule> &unreachable() const { return _unreachable; }

    /// The bucket cards of a group ("user", "project", "session") after the search query:
    /// [{bucket, label, colour, total, rules: [{text, warning, warningColour, warningText}]}].
    Q_INVOKABLE QVariantList bucketCards(const QString &group, const QString &query) const;
    /// "全局", or "项目「name」".
    Q_INVOKABLE QString scopeLabel(const QString &group) const;

    /// A picked segment: asks first (`autoModeConfirmationNeeded`) for "auto" before the opt-in,
    /// and (`bypassModeConfirmationNeeded`) every time Bypass is switched on.
    Q_INVOKABLE void pickMode(const QString &value);
    /// The auto-mode warning was accepted: records the opt-in, then sets the mode.
    Q_INVOKABLE void confirmAutoMode();
    /// The Bypass warning was accepted: sets the mode.
    Q_INVOKABLE void confirmBypassMode();
    Q_INVOKABLE void saveAutoRules(const QString &allow, const QString &softDeny, const QString &environment);
    /// Adds a rule (no existing text) or replaces one; false when the text is blank.
    Q_INVOKABLE bool submitRule(const QString &group, const QString &text, const QString &bucket,
                                const QString &existingText = QString(), const QString &existingBucket = QString());
    Q_INVOKABLE void removeRule(const QString &group, const QString &bucket, const QString &text);
    Q_INVOKABLE void clearSession();
    /// The directories card: an extra working directory of the active project added or removed.
    Q_INVOKABLE void addDirectory(const QString &path) { changeDirectory(path, true); }
    Q_INVOKABLE void removeDirectory(const QString &path) { changeDirectory(path, false); }

Q_SIGNALS:
    void changed();
    void denialsChanged();
    void busyChanged();
    void autoModeConfirmationNeeded();
    void bypassModeConfirmationNeeded();
    /// A rule change ended (the editor closes); `error` is empty on success.
    void ruleSubmitted(const QString &error);
    /// Any change ended (tests wait for it).
    void actionFinished();

private:
    void bind() override;
    void showRows();
    MapListModel *_denialsRows;
    MapListModel *_directoriesRows;
    MapListModel *_groupsRows;
    void attach();
    void rebuild();
    /// Reads the active project's merged project and local rules again.
    void refreshProject();
    /// After a write to the project layers: this page and the conversations read them again.
    void projectLayersChanged();
    QString projectId() const;
    void changeDirectory(const QString &path, bool add);
    void applyMode(PermissionMode mode);
    QString projectName() const;
    const PermissionRuleSet &groupRules(const QString &group) const;
    PermissionRuleLayer groupLayer(const QString &group) const;
    void run(QCoro::Task<void> task, bool closesEditor = false, bool projectLayers = false);
    /// Removes `rule` from the layers that hold it (the project group: project and/or local),
    /// then adds `replacement` to the first of them when given.
    QCoro::Task<void> changeRule(QString group, QString bucket, PermissionRule rule, std::optional<PermissionRule> replacement,
                                 QString newBucket);
    void toastIfUnreachable(const PermissionRule &rule);

    /// The signed-in user's services, taken again whenever the scope changes.
    SettingsScopeInputs _scope;
    QString _conversationId;
    std::shared_ptr<SessionRulesController> _sessionRules;
    QList<QMetaObject::Connection> _connections;
    PermissionRuleSet _projectRules;
    quint64 _projectGeneration = 0;
    PermissionRules _rules;
    QHash<QString, UnreachableRule> _unreachable;
    QString _autoAllow;
    QString _autoSoftDeny;
    QString _autoEnvironment;
    bool _busy = false;
};

}  // namespace tl
