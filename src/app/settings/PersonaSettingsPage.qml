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
                required property var model
                objectName: "persona_" + model.id
                icon: model.icon
                title: model.name
                on: model.enabled
                locked: model.locked
                onFlipRequested: (value) => personas.setEnabled(model.id, value)
            }
        }
    }
}
