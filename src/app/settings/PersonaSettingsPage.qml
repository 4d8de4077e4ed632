import QtQuick
import Tolvane

// Which personas the user can choose from; the general persona is always on.
SettingsScaffold {
    id: page
    objectName: "personaSettingsPage"
    title: "专家管理"
    maxWidth: 720
    fallbackRoute: "/settings"

    PersonaSettingsPageModel { id: personas; context: SettingsContext }

    SettingsGroup {
        Repeater {
            model: personas.personas
            delegate: SettingsSwitchRow {
                required property var modelData
                objectName: "persona_" + modelData.id
                icon: modelData.icon
                title: modelData.name
                on: modelData.enabled
                locked: modelData.locked
                onFlipRequested: (value) => personas.setEnabled(modelData.id, value)
            }
        }
    }
}
