import QtQuick
import Tolvane

// Shows the first-run offer of the work environment when the main page asks for it; the prompt
// is made the first time it is asked for.
Item {
    id: host
    objectName: "workEnvironmentOfferHost"
    property var prompt: null
    Component {
        id: promptComponent
        WorkEnvironmentDeploymentPrompt {
            onFinished: install => WorkEnvironmentOffer.answer(install)
        }
    }
    Connections {
        target: WorkEnvironmentOffer
        function onOfferRequested() {
            if (!host.prompt) host.prompt = promptComponent.createObject(host)
            host.prompt.open()
        }
    }
}
