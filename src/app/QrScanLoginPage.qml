import QtQuick
import QtQuick.Controls
import QtMultimedia
import Tolvane

// The scanning page of a signed-in device: camera preview with the scan window, and the
// confirmation of the device that asks to sign in. Without a usable camera the preview area
// says so.
Rectangle {
    id: page
    objectName: "qrScanLoginPage"
    color: Theme.text  // a black page

    QrScanLoginController {
        id: scanner
        onConfirmRequested: (deviceName) => {
            confirmDialog.deviceName = deviceName
            confirmDialog.open()
        }
        onCloseRequested: Shell.router.back()
    }
    // The camera opens once its preview exists, so that the first frames already have somewhere to go.
    Component.onCompleted: {
        scanner.videoSink = preview.videoSink
        scanner.openCamera()
    }
    Connections {
        target: Qt.application
        function onStateChanged() { scanner.setApplicationActive(Qt.application.state === Qt.ApplicationActive) }
    }

    // Title bar with its back arrow.
    Item {
        id: titleBar
        width: parent.width
        height: Theme.topBarHeight
        AppToolButton {
            objectName: "qrScanBack"
            anchors.verticalCenter: parent.verticalCenter
            x: Theme.unit
            text: "\u2190"
            palette.buttonText: Theme.onAccent
            onClicked: Shell.router.back()
        }
        Text {
            anchors.centerIn: parent
            text: "扫码登录"
            color: Theme.onAccent
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
        }
    }

    Item {
        id: body
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        readonly property real side: 0.66 * Math.min(width, height)
        readonly property real windowX: (width - side) / 2
        readonly property real windowY: 0.44 * height - side / 2

        VideoOutput {
            id: preview
            objectName: "qrScanPreview"
            anchors.fill: parent
            visible: scanner.cameraAvailable
            fillMode: VideoOutput.PreserveAspectCrop
        }
        Text {
            objectName: "cameraUnavailable"
            visible: !scanner.cameraAvailable
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.padding
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "相机不可用，请检查相机权限后重试。"
            color: Theme.onAccent
            font.pixelSize: Theme.bodySize
        }

        // The scan overlay: darkened outside the rounded window, corner marks, the scan line, the hint.
        Item {
            anchors.fill: parent
            visible: scanner.cameraAvailable
            Canvas {
                anchors.fill: parent
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.fillStyle = Qt.rgba(Theme.scrim.r, Theme.scrim.g, Theme.scrim.b, 0.55)
                    ctx.beginPath()
                    ctx.rect(0, 0, width, height)
                    ctx.roundedRect(body.windowX, body.windowY, body.side, body.side, 14, 14)
                    ctx.fill("evenodd")
                    ctx.strokeStyle = Theme.onAccent
                    ctx.lineWidth = 4
                    ctx.lineCap = "round"
                    const x0 = body.windowX, y0 = body.windowY, s = body.side, a = 26
                    const corners = [[x0, y0, 1, 1], [x0 + s, y0, -1, 1], [x0, y0 + s, 1, -1], [x0 + s, y0 + s, -1, -1]]
                    for (const c of corners) {
                        ctx.beginPath()
                        ctx.moveTo(c[0] + c[2] * a, c[1])
                        ctx.lineTo(c[0], c[1])
                        ctx.lineTo(c[0], c[1] + c[3] * a)
                        ctx.stroke()
                    }
                }
            }
            Rectangle {
                id: scanLine
                x: body.windowX + 8
                width: body.side - 16
                height: 3
                radius: 1.5
                color: Theme.onAccent
                property real t: 0
                y: body.windowY + t * body.side - height / 2
                SequentialAnimation on t {
                    running: scanner.scanLineRunning && scanner.cameraAvailable
                    loops: Animation.Infinite
                    NumberAnimation { from: 0; to: 1; duration: 2200 }
                    NumberAnimation { from: 1; to: 0; duration: 2200 }
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                y: body.windowY + body.side + 24
                text: "对准电脑屏幕上的登录二维码"
                color: Theme.onAccent
                font.pixelSize: Theme.smallSize
            }
        }
    }

    Dialog {
        id: confirmDialog
        objectName: "qrConfirmDialog"
        property string deviceName: ""
        property bool answered: false
        anchors.centerIn: parent
        modal: true
        width: 300
        background: Rectangle { radius: Theme.radius; color: Theme.surface }
        onOpened: answered = false
        onClosed: if (!answered) scanner.answerConfirm(false)
        contentItem: Column {
            spacing: Theme.gap
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\ud83d\udcbb"; font.pixelSize: 28; color: Theme.text }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "登录确认"
                font.pixelSize: Theme.titleSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                objectName: "qrConfirmText"
                width: parent.width
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                // The name is the requesting device's own choice: never read as markup.
                textFormat: Text.PlainText
                text: "确认授权「" + confirmDialog.deviceName + "」登录你的账号？"
                color: Theme.secondaryText
            }
            FilledButton {
                objectName: "qrConfirmYes"
                width: parent.width
                text: "确认登录"
                onClicked: {
                    confirmDialog.answered = true
                    confirmDialog.close()
                    scanner.answerConfirm(true)
                }
            }
            Button {
                objectName: "qrConfirmNo"
                anchors.horizontalCenter: parent.horizontalCenter
                flat: true
                text: "取消"
                onClicked: {
                    confirmDialog.answered = true
                    confirmDialog.close()
                    scanner.answerConfirm(false)
                }
            }
        }
    }
}
