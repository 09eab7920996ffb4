// The welcome page's network dialogs: what to do when the server cannot be
// reached, and the field for a new server address.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Item {
    id: layer
    objectName: "networkDialogLayer"
    property NetworkDialogsModel model
    visible: model && model.dialog !== ""
    readonly property bool addressDialog: model && model.dialog === "serverAddress"

    Rectangle {
        anchors.fill: parent
        color: "#80101828"
        MouseArea {
            objectName: "netDialogOutside"
            anchors.fill: parent
            onClicked: layer.model.outsideTapped()
        }
    }

    Rectangle {
        objectName: "netDialogCard"
        anchors.centerIn: parent
        width: Math.min(layer.width - 64, 480)
        height: body.implicitHeight + 56
        radius: 16
        color: "white"
        MouseArea { anchors.fill: parent }
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 28
            spacing: 14
            Label {
                objectName: "netDialogTitle"
                text: layer.addressDialog ? Lang.t.server_address_title : Lang.t.network_error
                font.pixelSize: 18
                font.bold: true
                color: "#1D2433"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "netDialogBody"
                visible: !layer.addressDialog
                textFormat: Text.PlainText
                text: layer.model ? Lang.t.network_error_body.arg(layer.model.supportEmail).arg(layer.model.supportTelegram) : ""
                wrapMode: Text.Wrap
                lineHeight: 1.35
                color: "#4A5263"
                font.pixelSize: 14
                Layout.fillWidth: true
            }
            TextField {
                objectName: "serverAddressInput"
                font.pixelSize: 15
                leftPadding: 12
                color: "#1D2433"
                background: Rectangle {
                    implicitHeight: 42
                    radius: 10
                    color: "#F7F8FB"
                    border.color: parent.activeFocus ? "#2F6BFF" : "#DDE1EA"
                }
                visible: layer.addressDialog
                Layout.fillWidth: true
                placeholderText: Lang.t.server_address_hint
                text: layer.model ? layer.model.address : ""
                maximumLength: 2048
                onTextEdited: layer.model.address = text
                selectByMouse: true
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 12
                PrimaryButton {
                    objectName: "netDialogCancel"
                    Layout.preferredWidth: 1  // equal halves
                    outlined: true
                    text: Lang.t.cancel
                    Layout.fillWidth: true
                    onClicked: layer.model.cancel()
                }
                PrimaryButton {
                    objectName: "netDialogOk"
                    Layout.preferredWidth: 1  // equal halves
                    text: Lang.t.ok
                    Layout.fillWidth: true
                    onClicked: layer.addressDialog ? layer.model.confirmServerAddress() : layer.model.confirmNetworkError()
                }
            }
        }
    }
}
