// The dialogs of the account pages: the account-cancel notice, which only its
// buttons close, and the upgrade offer, which a tap outside closes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Item {
    id: layer
    objectName: "pageDialogLayer"
    visible: PageDialogs.dialog !== ""
    readonly property bool cancelNotice: PageDialogs.dialog === "cancelAccount"

    Rectangle {
        anchors.fill: parent
        color: "#80101828"
        MouseArea {
            objectName: "pageDialogOutside"
            anchors.fill: parent
            onClicked: PageDialogs.outsideTapped()
        }
    }

    Rectangle {
        objectName: "pageDialogCard"
        anchors.centerIn: parent
        width: Math.min(layer.width - 64, 460)
        height: body.implicitHeight + 56
        radius: 16
        color: "white"
        MouseArea { anchors.fill: parent }
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 28
            spacing: 14
            Icon {
                visible: layer.cancelNotice
                name: "warning"
                color: "#E5484D"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
            }
            Label {
                objectName: "pageDialogTitle"
                text: layer.cancelNotice ? Lang.t.notify_title : PageDialogs.upgradeVersion
                textFormat: Text.PlainText
                font.pixelSize: layer.cancelNotice ? 19 : 24
                font.bold: layer.cancelNotice
                font.weight: layer.cancelNotice ? Font.Bold : Font.Medium
                color: "black"
                Layout.alignment: layer.cancelNotice ? Qt.AlignHCenter : Qt.AlignLeft
            }
            Label {
                objectName: "pageDialogText"
                text: layer.cancelNotice ? Lang.t.cancel_notice_text : PageDialogs.upgradeNote
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.3
                color: layer.cancelNotice ? "#4A5263" : "black"
                font.pixelSize: layer.cancelNotice ? 14 : 16
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 12
                PrimaryButton {
                    objectName: "pageDialogCancel"
                    Layout.preferredWidth: 1  // equal halves
                    outlined: true
                    text: Lang.t.cancel
                    Layout.fillWidth: true
                    onClicked: PageDialogs.close()
                }
                PrimaryButton {
                    objectName: "pageDialogConfirm"
                    Layout.preferredWidth: 1  // equal halves
                    text: layer.cancelNotice ? Lang.t.i_know : Lang.t.upgrade
                    Layout.fillWidth: true
                    onClicked: layer.cancelNotice ? PageDialogs.confirmCancelAccount() : PageDialogs.openUpgradeLink()
                }
            }
        }
    }
}
