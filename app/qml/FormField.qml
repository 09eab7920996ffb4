// One labelled input of the sign-in cards: a sign, the label above, the
// field with its hint, and a rule under it that turns blue while typing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: root
    property alias text: input.text
    property alias field: input
    property string label: ""
    property string hint: ""
    property string iconName: ""
    property bool masked: false
    spacing: 4

    Label {
        objectName: root.objectName + "Label"
        text: root.label
        color: "#5B6475"
        font.pixelSize: 13
        Layout.leftMargin: 34
    }
    RowLayout {
        spacing: 12
        Layout.fillWidth: true
        Icon {
            objectName: root.objectName + "Sign"
            name: root.iconName
            color: input.activeFocus ? "#2F6BFF" : "#8A93A6"
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
        }
        TextField {
            id: input
            objectName: root.objectName + "Input"
            Layout.fillWidth: true
            placeholderText: root.hint
            echoMode: root.masked ? TextInput.Password : TextInput.Normal
            font.pixelSize: 16
            color: "#1D2433"
            placeholderTextColor: "#A6ADBB"
            leftPadding: 0
            background: Rectangle {
                implicitHeight: 40
                color: "transparent"
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: input.activeFocus ? 2 : 1
                    color: input.activeFocus ? "#2F6BFF" : "#DDE1EA"
                }
            }
        }
    }
}
