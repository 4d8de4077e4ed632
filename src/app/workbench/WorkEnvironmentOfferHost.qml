import QtQuick
import Tolvane

// Shows the first-run offer of the work environment when the main page asks for it; the prompt
// is compiled and made the first time it is asked for.
Item {
    id: host
    objectName: "workEnvironmentOfferHost"
    property var prompt: null
    Connections {
        target: WorkEnvironmentOffer
        function onOfferRequested() {
            if (!host.prompt) {
                host.prompt = Qt.createComponent(Qt.resolvedUrl("WorkEnvironmentDeploymentPrompt.qml")).createObject(host)
                host.prompt.finished.connect(install => WorkEnvironmentOffer.answer(install))
            }
            host.prompt.open()
        }
    }
}
