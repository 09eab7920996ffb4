// The bar over a framed page, in the accent colour: the page's own leading
// action, the product sign and name, and the page's actions at the right.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Rectangle {
    id: bar
    property Component leading: null
    default property alias actions: actionRow.data
    implicitHeight: 56
    color: "#2F6BFF"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 10
        Loader {
            objectName: "appHeaderLeading"
            active: bar.leading !== null
            visible: active
            sourceComponent: bar.leading
        }
        Image {
            objectName: "appHeaderImage"
            source: "qrc:/assets/images/head.png"
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            sourceSize: Qt.size(64, 64)
            smooth: true
        }
        Label {
            objectName: "appHeaderName"
            text: Lang.t.welcome_title
            color: "white"
            font.pixelSize: 20
            font.bold: true
            font.letterSpacing: 1
        }
        Item { Layout.fillWidth: true; visible: actionRow.children.length > 0 }
        Row {
            id: actionRow
            objectName: "appHeaderActions"
            spacing: 8
            visible: children.length > 0
        }
        Item { Layout.fillWidth: true; visible: actionRow.children.length === 0 }
    }
}
