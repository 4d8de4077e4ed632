import QtQuick
import QtQuick.Controls
import Tolvane

// Who is signed in: display name, user name and avatar, sign-out and account deletion.
SettingsScaffold {
    id: page
    objectName: "accountSettingsPage"
    title: "账号设置"
    maxWidth: 640
    fallbackRoute: "/settings"

    AccountSettingsPageModel {
        context: SettingsContext
        id: account
        onSyncedDisplayNameChanged: displayNameField.text = syncedDisplayName
        onSyncedUsernameChanged: usernameField.text = syncedUsername
    }

    AppConfirmDialog {
        id: signOutDialog
        objectName: "signOutDialog"
        title: "退出登录"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) account.signOut() }
    }
    AppConfirmDialog {
        id: deleteDialog
        objectName: "deleteAccountDialog"
        title: "注销账号"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) account.deleteAccount() }
    }
    AppDialogShell {
        id: passwordDialog
        objectName: "changePasswordDialog"
        title: "修改密码"
        onClosed: { newPassword.text = ""; repeatPassword.text = "" }
        Rectangle {
            width: parent.width
            height: notice.implicitHeight + 20
            radius: 8
            color: Theme.memberBadgeFill
            Text { id: notice; x: 10; y: 10; width: parent.width - 20; text: "🚧 该功能正在开发中，目前仅展示 UI。"; wrapMode: Text.Wrap; font.pixelSize: 12; color: Theme.text }
        }
        Item { width: 1; height: 12 }
        TextField { id: newPassword; width: parent.width; placeholderText: "新密码"; echoMode: TextInput.Password }
        Item { width: 1; height: 8 }
        TextField { id: repeatPassword; width: parent.width; placeholderText: "再次输入新密码"; echoMode: TextInput.Password }
        actions: [
            DialogButton { text: "取消"; onClicked: passwordDialog.finish() },
            DialogButton { objectName: "changePasswordSave"; text: "保存（待开发）"; filled: true; enabled: false }
        ]
    }

    Item {
        visible: account.state === "loading"
        width: parent.width
        height: 200
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
    }
    Column {
        objectName: "accountErrorView"
        visible: account.state === "error"
        width: parent.width
        spacing: 12
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "⚠"; font.pixelSize: 32; color: Theme.error }
        TextEdit {
            width: parent.width
            readOnly: true
            selectByMouse: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: account.errorText
            font.pixelSize: 12
            color: Theme.text
        }
        Button { anchors.horizontalCenter: parent.horizontalCenter; text: "⟳ 重试"; highlighted: true; onClicked: account.reload() }
    }
    Column {
        objectName: "accountContent"
        visible: account.state === "ready"
        width: parent.width
        spacing: 0

        Rectangle {
            objectName: "identityCard"
            width: parent.width
            height: 136
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Theme.settingsCardEdge
            Item {
                id: avatar
                objectName: "avatarBubble"
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                width: 96
                height: 96
                Rectangle {
                    anchors.fill: parent
                    radius: 48
                    color: Theme.avatarFill
                    border.width: 2
                    border.color: Theme.avatarRing
                    clip: true
                    Text { visible: account.avatarUrl === ""; anchors.centerIn: parent; text: "☻"; font.pixelSize: 56; color: Theme.avatarGlyph }
                    CachedPhoto {
                        visible: account.avatarUrl !== ""
                        anchors.fill: parent
                        anchors.margins: 2
                        url: account.avatarUrl
                    }
                }
                Rectangle {
                    visible: account.uploadingAvatar
                    anchors.fill: parent
                    radius: 48
                    color: Theme.avatarScrim
                    BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; running: parent.visible }
                }
                Rectangle {
                    visible: !account.uploadingAvatar
                    width: 28
                    height: 28
                    radius: 14
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    color: Theme.settingsOn
                    border.width: 2
                    border.color: Theme.avatarBadgeBorder
                    Text { anchors.centerIn: parent; text: "📷"; font.pixelSize: 13; color: "white" }
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: !account.uploadingAvatar
                    cursorShape: Qt.PointingHandCursor
                    onClicked: account.pickAvatar()
                }
            }
            Column {
                anchors.left: avatar.right
                anchors.leftMargin: 16
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    objectName: "identityName"
                    width: parent.width
                    text: account.identityName
                    elide: Text.ElideRight
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Text { visible: account.email !== ""; text: account.email; font.pixelSize: 12; color: Theme.settingsHint }
            }
        }
        Item { width: 1; height: 28 }
        SettingsSectionLabel { text: "个人资料" }
        AccountLabeledField {
            id: displayNameField
            objectName: "displayNameField"
            label: "昵称"
            hint: "展示给其他人的名字"
            saving: account.savingDisplayName
            error: account.displayNameError
            text: account.syncedDisplayName
            onSubmitted: (value) => account.saveDisplayName(value)
        }
        Item { width: 1; height: 20 }
        AccountLabeledField {
            id: usernameField
            objectName: "usernameField"
            label: "用户名"
            hint: "3-30 位，小写字母 / 数字 / 下划线"
            prefix: "@"
            note: "用于好友搜索，全局唯一；一年仅可修改一次"
            saving: account.savingUsername
            error: account.usernameError
            text: account.syncedUsername
            onSubmitted: (value) => account.saveUsername(value)
        }
        Item { width: 1; height: 28 }
        SettingsSectionLabel { text: "安全" }
        AccountActionTile {
            objectName: "changePasswordTile"
            icon: "⚿"
            title: "修改密码"
            subtitle: "功能开发中"
            onTapped: passwordDialog.open()
        }
        Item { width: 1; height: 28 }
        SettingsSectionLabel { text: "账号" }
        AccountActionTile {
            objectName: "signOutTile"
            icon: "⎋"
            title: "退出登录"
            accent: Theme.error
            onTapped: signOutDialog.show("退出", "确认要退出当前账号吗？", { destructive: true })
        }
        Item { width: 1; height: 12 }
        AccountActionTile {
            objectName: "deleteAccountTile"
            icon: "✖"
            title: "注销账号"
            subtitle: "永久删除账号及所有数据，不可恢复"
            accent: Theme.error
            onTapped: deleteDialog.show("确认注销", "注销后，账号及全部数据（对话、好友、果园、照片等）将被永久删除，无法恢复。确定要继续吗？", { destructive: true })
        }
        Item { width: 1; height: 80 }
    }
}
