// A text button with a sign, on the accent-coloured bar of the home frame.
import QtQuick
import QtQuick.Controls

ToolButton {
    id: control
    property string iconName: ""
    implicitHeight: 38
    leftPadding: 12
    rightPadding: 14
    contentItem: Row {
        spacing: 6
        LineIcon {
            name: control.iconName
            color: "white"
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: control.text
            color: "white"
            font.pixelSize: 14
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: height / 2
        color: control.down ? "#33FFFFFF" : control.hovered ? "#22FFFFFF" : "transparent"
        border.color: "#55FFFFFF"
        border.width: 1
    }
}
