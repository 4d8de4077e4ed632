import QtQuick
import Tolvane

// Shows the first-run offer of the work environment when the main page asks for it.
Item {
    objectName: "workEnvironmentOfferHost"
    WorkEnvironmentDeploymentPrompt {
        id: prompt
        onFinished: install => WorkEnvironmentOffer.answer(install)
    }
    Connections {
        target: WorkEnvironmentOffer
        function onOfferRequested() { prompt.open() }
    }
}
