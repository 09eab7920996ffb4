// The refusal dialogs of sign-in: a red warning sign, a bold title, the
// text and one button, over a dimmed page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Item {
    id: layer
    objectName: "dialogLayer"
    visible: Dialogs.dialog !== ""

    readonly property var content: ({
        "deviceLimited": [Lang.t.device_limited_title, Lang.t.device_limited_text, Lang.t.i_know],
        "accountLimited": [Lang.t.account_limited_title,
                           Lang.t.account_limited_text + "\n" + Lang.t.email + ":" + Dialogs.email
                           + "\nTelegram:" + Dialogs.telegram, Lang.t.i_know],
        "regionLimited": [Lang.t.region_limited_title, Lang.t.region_limited_text, Lang.t.i_know],
        "versionTooOld": [Lang.t.version_title, Lang.t.version_text, Lang.t.go_website],
        "registeredBefore": [Lang.t.notify_title, Lang.t.registered_before_text, Lang.t.i_know]
    })
    readonly property var current: content[Dialogs.dialog] || ["", "", ""]

    Rectangle {
        anchors.fill: parent
        color: "#80101828"
        MouseArea {
            objectName: "dialogOutside"
            anchors.fill: parent
            onClicked: Dialogs.outsideTapped()
        }
    }

    Rectangle {
        objectName: "dialogCard"
        anchors.centerIn: parent
        width: Math.min(layer.width - 64, 440)
        height: body.implicitHeight + 56
        radius: 16
        color: "white"
        MouseArea {  // taps on the card stay on it
            objectName: "dialogCardArea"
            anchors.fill: parent
        }
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 28
            spacing: 14
            Icon {
                objectName: "dialogWarning"
                name: "warning"
                color: "#E5484D"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
            }
            Label {
                objectName: "dialogTitle"
                text: layer.current[0]
                font.pixelSize: 19
                font.bold: true
                color: "#1D2433"
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                objectName: "dialogText"
                text: layer.current[1]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.3
                color: "#4A5263"
                font.pixelSize: 14
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            PrimaryButton {
                objectName: "dialogButton"
                text: layer.current[2]
                Layout.fillWidth: true
                Layout.topMargin: 8
                onClicked: Dialogs.buttonPressed()
            }
        }
    }
}
