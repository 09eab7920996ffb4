// The filled button of the sign-in screens; `outlined` gives the quieter one.
import QtQuick
import QtQuick.Controls

Button {
    id: control
    property bool outlined: false
    implicitHeight: 46
    font.pixelSize: 16
    font.bold: true
    contentItem: Label {
        text: control.text
        font: control.font
        color: control.outlined ? "#2F6BFF" : "white"
        opacity: control.enabled ? 1 : 0.6
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: height / 2
        color: control.outlined ? (control.down ? "#E8EEFF" : "white")
                                : (!control.enabled ? "#9DB5F5" : control.down ? "#2456D6" : "#2F6BFF")
        border.width: control.outlined ? 1.5 : 0
        border.color: "#2F6BFF"
    }
}
