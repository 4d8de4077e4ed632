import QtQuick
import QtWebEngine
import QtWebChannel
import Tolvane

// The code editor of the coding workspace: Monaco in a web view, with the user's editor theme
// and fonts. The page reaches the application only through the "bridge" object of its web
// channel; it may not navigate away, open windows or reach files and the network.
Item {
    id: root
    property string initialText: ""
    property string language: "plaintext"
    property bool readOnly: false
    property bool showStatusBar: true
    property bool interactive: true
    property bool richHighlights: true
    readonly property alias controller: bridge
    signal ready(var controller)

    MonacoEditorController {
        id: bridge
        WebChannel.id: "bridge"
        initialText: root.initialText
        language: root.language
        readOnly: root.readOnly
        showStatusBar: root.showStatusBar
        interactive: root.interactive
        richHighlights: root.richHighlights
        onEditorReady: root.ready(bridge)
        onScriptRequested: (id, script) => view.runJavaScript(script, result => bridge.scriptFinished(id, result))
    }

    Connections {
        target: CodingWorkspace
        function onSettingsChanged() { bridge.settingsChanged() }
    }

    WebChannel {
        id: channel
        registeredObjects: [bridge]
    }

    WebEngineView {
        id: view
        objectName: "monacoWebView"
        anchors.fill: parent
        activeFocusOnPress: root.interactive
        webChannel: channel
        url: bridge.pageUrl()
        settings.localContentCanAccessRemoteUrls: false
        settings.localContentCanAccessFileUrls: false
        settings.javascriptCanOpenWindows: false
        settings.focusOnNavigationEnabled: false
        settings.pluginsEnabled: false
        // The Edit menu's cut, copy and paste run as the editor's own clipboard actions.
        settings.javascriptCanAccessClipboard: true
        settings.javascriptCanPaste: true
        onNavigationRequested: request => {
            if (request.url.toString() !== bridge.pageUrl().toString()) request.action = WebEngineNavigationRequest.IgnoreRequest
        }
        onNewWindowRequested: request => {}
        onContextMenuRequested: request => { request.accepted = true }
        onRenderProcessTerminated: (status, code) => reloadTimer.start()
        Timer { id: reloadTimer; interval: 500; onTriggered: view.reload() }
    }
}
