import QtQuick
import QtQuick.Controls
import Tolvane

// The QR login view: a 200 × 200 code of a fresh challenge that another, signed-in device scans.
// Opening it starts a challenge; closing it (leaving QR mode, signing in) stops the polling.
Item {
    id: view
    objectName: "qrLoginView"
    implicitWidth: 200
    implicitHeight: 200
    readonly property string challengeId: controller.challengeId
    readonly property string qrState: controller.qrState
    readonly property string confirmedBy: controller.confirmedBy

    QrLoginController {
        id: controller
        Component.onCompleted: start()
    }

    QrCodeImage {
        id: code
        objectName: "qrCode"
        anchors.fill: parent
        visible: view.challengeId !== "" && view.qrState !== "loading" && view.qrState !== "error"
        text: view.challengeId
        foreground: Theme.text
        background: Theme.page
        opacity: view.qrState === "exchanging" || view.qrState === "confirmed" ? 0.12 : view.qrState === "expired" ? 0.18 : 1
    }

    BusyIndicator {
        anchors.centerIn: parent
        width: 32
        height: 32
        running: view.qrState === "loading" || view.qrState === "exchanging"
        visible: running
    }

    Column {
        objectName: "qrExpired"
        anchors.centerIn: parent
        spacing: Theme.unit
        visible: view.qrState === "expired"
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "\u21bb"
            font.pixelSize: 36
            color: Theme.text
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "二维码已过期"
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "点击刷新"
            font.pixelSize: Theme.smallSize - 1
            color: Theme.secondaryText
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: view.qrState === "expired"
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: controller.start()
    }

    // Whoever read the code may have confirmed it: the account is named before this device signs
    // in as it.
    Column {
        objectName: "qrConfirmed"
        anchors.centerIn: parent
        width: parent.width
        spacing: Theme.unit
        visible: view.qrState === "confirmed"
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "已由以下账号确认登录"
            font.pixelSize: Theme.smallSize
            color: Theme.secondaryText
        }
        Text {
            objectName: "qrConfirmedBy"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            // The whole name: a part of it could be anyone's.
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            text: view.confirmedBy.length > 0 ? view.confirmedBy : "未知账号"
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.unit
            LinkButton {
                objectName: "qrCancel"
                text: "取消"
                onClicked: controller.start()
            }
            Button {
                objectName: "qrSignIn"
                text: "登录"
                onClicked: controller.signIn()
            }
        }
    }

    Column {
        objectName: "qrError"
        anchors.centerIn: parent
        spacing: Theme.unit
        visible: view.qrState === "error"
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "\u2601"
            font.pixelSize: 36
            color: Theme.mutedText
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "二维码生成失败"
            font.pixelSize: Theme.bodySize
            color: Theme.text
        }
        LinkButton {
            objectName: "qrRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "重试"
            onClicked: controller.start()
        }
    }
}
