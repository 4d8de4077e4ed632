import QtQuick
import Tolvane

// Opens the options dialogs a just-installed plugin still needs, one after the other; the
// rest are dropped with the page that started them.
Item {
    id: prompts
    property var queue: []

    function start(requests) {
        queue = requests.slice()
        next()
    }
    function next() {
        if (queue.length === 0) return
        const request = queue.shift()
        const dialog = dialogComponent.createObject(prompts)
        dialog.finished.connect(function() {
            dialog.destroy()
            prompts.next()
        })
        dialog.showRequest(request)
    }

    Component {
        id: dialogComponent
        PluginOptionsDialog {}
    }
}
