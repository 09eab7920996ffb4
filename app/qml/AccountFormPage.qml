// The four account forms in the page frame: bind an e-mail address, change
// it, change the nickname, change the password.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    readonly property string kind: entry.page || ""
    readonly property bool bind: kind === "BindAccountPage"
    readonly property bool emailShown: bind || kind === "ChangeEmailPage"
    readonly property bool passwordShown: bind || kind === "ChangePasswordPage"
    readonly property bool nicknameShown: kind === "ChangeNicknamePage"
    objectName: "page_" + kind
    background: Rectangle { color: "#F4F6FB" }

    AccountFormModel {
        id: form
        objectName: "accountFormModel"
    }

    function submit() {
        if (bind) form.submitBindEmail()
        else if (kind === "ChangeEmailPage") form.submitChangeEmail()
        else if (kind === "ChangeNicknamePage") form.submitChangeNickname()
        else form.submitChangePassword()
    }

    PageFrame {
        anchors.fill: parent
        routePath: ({ "BindAccountPage": "/user_bind_account", "ChangeEmailPage": "/user_change_email",
                      "ChangeNicknamePage": "/user_change_name", "ChangePasswordPage": "/user_change_pw" })[page.kind] || ""
        header: Component { AppHeader {} }

        Flickable {
            anchors.fill: parent
            contentHeight: column.implicitHeight + 64
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: column
                width: Math.min(parent.width - 48, 640)
                x: (parent.width - width) / 2
                y: 32
                spacing: 20

                Rectangle {
                    objectName: "accountFormCard"
                    Layout.fillWidth: true
                    implicitHeight: fields.implicitHeight + 56
                    radius: 14
                    color: "white"
                    border.color: "#2F6BFF"
                    border.width: 1.5
                    ColumnLayout {
                        id: fields
                        anchors.fill: parent
                        anchors.margins: 28
                        spacing: 20
                        FormField {
                            objectName: "formEmail"
                            visible: page.emailShown
                            Layout.fillWidth: true
                            label: Lang.t.email
                            iconName: "mail"
                            text: form.email
                            field.onTextEdited: form.email = field.text
                        }
                        FormField {
                            objectName: "formPassword"
                            visible: page.passwordShown
                            Layout.fillWidth: true
                            label: Lang.t.password
                            hint: Lang.t.password_hint
                            iconName: "lock"
                            masked: true
                            text: form.password
                            field.onTextEdited: form.password = field.text
                        }
                        FormField {
                            objectName: "formInviteCode"
                            visible: page.bind
                            Layout.fillWidth: true
                            label: Lang.t.invite_code
                            hint: Lang.t.optional
                            iconName: "gift"
                            text: form.inviteCode
                            field.onTextEdited: form.inviteCode = field.text
                        }
                        FormField {
                            id: nickname
                            objectName: "formNickname"
                            visible: page.nicknameShown
                            Layout.fillWidth: true
                            label: Lang.t.nickname
                            iconName: "person"
                            text: form.nickname
                            field.maximumLength: 16
                            field.onTextEdited: form.nickname = field.text
                        }
                        Label {
                            objectName: "formNicknameCounter"
                            visible: page.nicknameShown
                            Layout.alignment: Qt.AlignRight
                            text: form.nickname.length + "/16"
                            color: "#8A93A6"
                            font.pixelSize: 12
                        }
                        PrimaryButton {
                            objectName: "formButton"
                            Layout.fillWidth: true
                            Layout.topMargin: 6
                            text: page.bind ? Lang.t.bind : Lang.t.ok
                            enabled: form.enabled
                            onClicked: page.submit()
                        }
                    }
                }

                Rectangle {
                    objectName: "bindNoticeCard"
                    visible: page.bind
                    Layout.fillWidth: true
                    implicitHeight: notice.implicitHeight + 40
                    radius: 14
                    color: "white"
                    Label {
                        id: notice
                        anchors.fill: parent
                        anchors.margins: 20
                        text: Lang.t.regist_notice
                        color: "#2F6BFF"
                        font.pixelSize: 13
                        lineHeight: 1.4
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
