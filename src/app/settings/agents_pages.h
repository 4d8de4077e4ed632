#pragma once
// The view model of the sub-agent pages: every known definition grouped by its source, with
// the ones another source overrides marked, and one definition's details. Read-only.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "services/agents/subagent_definition.h"

#include "app/settings/settings_context.h"

namespace tl {

/// The tile's title: type, model ("inherit" when none) and "<scope> memory" when set.
QString agentTileTitle(const SubagentDefinition &definition);
/// The "技能" row: up to ten names joined with "、", else the count and " 个技能".
QString agentSkillsText(const QStringList &skills);
QString subagentSourceLabel(SubagentSource source);

class AgentsPagesModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString activeCountText READ activeCountText NOTIFY changed)
    /// [{ header, entries: [{ type, source, title, overriddenBy }] }], groups with entries only.
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
public:
    explicit AgentsPagesModel(QObject *parent = nullptr);
    explicit AgentsPagesModel(SettingsContext *context, QObject *parent = nullptr);

    QString activeCountText() const;
    QVariantList groups() const;
    /// The details of the first definition of that type and source name: { found, fileDisplay,
    /// rows: [{ label, value }], prompt, showPrompt }.
    Q_INVOKABLE QVariantMap detail(const QString &type, const QString &source) const;
    Q_INVOKABLE void openDetail(const QString &type, const QString &source);
    /// Reads the definitions again (the signed-in user and project may have changed).
    Q_INVOKABLE void reload();

    /// Tests: the groups as given instead of the loaded ones.
    void setGroupsForTesting(std::vector<AgentDisplayGroup> groups);

Q_SIGNALS:
    void changed();

private:
    void bind() override;
    std::vector<AgentDisplayGroup> _groups;
};

}  // namespace tl
