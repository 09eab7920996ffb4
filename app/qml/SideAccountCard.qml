// The account summary at the foot of the side menu: the name, then the
// traffic, packets and membership, or the limited notice, by role.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

ColumnLayout {
    id: card
    objectName: "sideAccountCard"
    spacing: 6
    readonly property var lines: (AccountView.revision, AccountView.accountCard())

    function toneColor(tone) {
        return tone === "red" ? "#FF5A5F" : tone === "accent" ? "#6EA0FF" : "white"
    }

    Repeater {
        model: card.lines
        delegate: ToneLine {
            required property var modelData
            required property int index
            objectName: "sideAccountLine" + index
            Layout.fillWidth: true
            segments: modelData
            toneColor: card.toneColor
            font.pixelSize: index === 0 ? 15 : 12
            font.bold: index === 0
            maximumLineCount: index === 0 ? 2 : 3
        }
    }
}
