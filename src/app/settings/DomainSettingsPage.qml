import QtQuick
import Tolvane

// Which features of each domain are on.
SettingsScaffold {
    id: page
    objectName: "domainSettingsPage"
    title: "功能管理"
    maxWidth: 720
    fallbackRoute: "/settings"

    DomainSettingsPageModel { id: domains; context: SettingsContext }

    Repeater {
        model: domains.domains
        delegate: Column {
            id: domainRow
            required property var model
            width: parent ? parent.width : 0
            SettingsSectionLabel { text: domainRow.model.name }
            SettingsGroup {
                Repeater {
                    model: domainRow.model.features
                    delegate: SettingsSwitchRow {
                        required property var modelData
                        objectName: "feature_" + modelData.id
                        icon: modelData.icon
                        title: modelData.title
                        on: modelData.enabled
                        onFlipRequested: (value) => domains.setEnabled(modelData.id, value)
                    }
                }
            }
        }
    }
}
