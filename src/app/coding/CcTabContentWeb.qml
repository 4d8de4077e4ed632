import QtQuick
import QtQuick.Controls
import QtWebEngine
import Tolvane

// A web tab: Back, Forward, Refresh and an address field above the page. An address submitted
// without a scheme gets "https://" in front and becomes the tab's address and title.
Item {
    id: root
    objectName: "ccTabContentWeb"
    property string tabId
    property string sessionKey
    property string url

    function loadUrl(text) {
        const address = PreviewTabs.normalizeAddress(text)
        addressField.text = address
        page.url = address
        PreviewTabs.updateWebTab(root.tabId, root.sessionKey, address)
    }

    Rectangle {
        id: toolbar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 32
        color: Theme.card
        Row {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            spacing: 4
            PreviewToolButton { objectName: "webBack"; glyph: "\u2190"; tip: "Back"; onTapped: page.goBack() }
            PreviewToolButton { objectName: "webForward"; glyph: "\u2192"; tip: "Forward"; onTapped: page.goForward() }
            PreviewToolButton { objectName: "webRefresh"; glyph: "\u21BB"; tip: "Refresh"; onTapped: page.reload() }
            TextField {
                id: addressField
                objectName: "webAddress"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 3 * 28
                height: 26
                Component.onCompleted: text = root.url
                font.pixelSize: 12
                selectByMouse: true
                onAccepted: root.loadUrl(text)
            }
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border }
    }
    PreviewWebView {
        id: page
        objectName: "webPage"
        anchors { left: parent.left; right: parent.right; top: toolbar.bottom; bottom: parent.bottom }
        // Loaded once: the tab's address follows this page, not the other way round.
        Component.onCompleted: url = root.url
    }
}
