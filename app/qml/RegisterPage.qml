// Creates an account from an e-mail address, a password and an optional
// invitation code, and signs the new user in.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_RegisterPage"
    background: Rectangle { color: "#F4F6FB" }

    RegisterPageModel {
        id: model
        objectName: "registerModel"
    }

    header: TopBar {
        objectName: "registerTopBar"
        title: Lang.t.login_title
        onBackClicked: model.back()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 64
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(page.width - 48, 640)
            x: (page.width - width) / 2
            y: 32
            spacing: 20

            Rectangle {
                objectName: "registerCard"
                Layout.fillWidth: true
                implicitHeight: form.implicitHeight + 56
                radius: 14
                color: "white"
                border.color: "#E6E9F0"
                ColumnLayout {
                    id: form
                    anchors.fill: parent
                    anchors.margins: 28
                    spacing: 18
                    FormField {
                        objectName: "registerEmail"
                        Layout.fillWidth: true
                        label: Lang.t.email
                        iconName: "mail"
                        text: model.email
                        field.onTextEdited: model.email = field.text
                    }
                    FormField {
                        objectName: "registerPassword"
                        Layout.fillWidth: true
                        label: Lang.t.password
                        hint: Lang.t.password_hint
                        iconName: "lock"
                        text: model.password
                        field.onTextEdited: model.password = field.text
                    }
                    FormField {
                        objectName: "registerInvite"
                        Layout.fillWidth: true
                        label: Lang.t.invite_code
                        hint: Lang.t.optional
                        iconName: "gift"
                        text: model.inviteCode
                        field.onTextEdited: model.inviteCode = field.text
                    }
                    PrimaryButton {
                        objectName: "registerButton"
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        text: Lang.t.regist_account
                        enabled: model.registerEnabled
                        onClicked: model.submitRegister()
                    }
                }
            }

            Rectangle {
                objectName: "registerNoticeCard"
                Layout.fillWidth: true
                implicitHeight: notice.implicitHeight + 36
                radius: 14
                color: "#FFFFFF"
                border.color: "#E6E9F0"
                Label {
                    id: notice
                    objectName: "registerNotice"
                    anchors.fill: parent
                    anchors.margins: 18
                    text: Lang.t.regist_notice
                    wrapMode: Text.Wrap
                    lineHeight: 1.35
                    color: "#5B6475"
                    font.pixelSize: 13
                }
            }
        }
    }
}
