// The line list: the special lines, then one card per node type of the shared
// lines with its latency test, then (when asked for) the special-line
// promotion. Rows are virtual, so hundreds of lines scroll as one.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

ListView {
    id: list
    objectName: "lineList"
    clip: true
    spacing: 0
    topMargin: 16
    bottomMargin: 24
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { objectName: "lineListScroll" }

    LinesPageModel {
        id: lines
        objectName: "linesModel"
    }
    readonly property alias linesModel: lines
    Component.onCompleted: lines.start()

    model: lines.rows

    readonly property int cardWidth: Math.min(width - 32, 860)

    delegate: Item {
        id: row
        required property var modelData
        readonly property var d: modelData
        width: list.width
        height: body.item ? body.item.implicitHeight + (d.last ? 14 : 0) : 0

        Item {
            id: cardClip
            x: (list.width - list.cardWidth) / 2
            width: list.cardWidth
            height: row.height - (row.d.last ? 14 : 0)
            clip: true
            // Rounded only at the card's ends: the rounded shape reaches past
            // the clip on the sides that continue into the next row.
            Rectangle {
                anchors.fill: parent
                anchors.topMargin: row.d.first ? 0 : -16
                anchors.bottomMargin: row.d.last ? 0 : -16
                radius: 14
                color: "white"
                border.color: "#E6E9F0"
            }
            Rectangle {  // the thin divider between items of one card
                visible: !row.d.first && row.d.kind !== "header" && !row.d.afterHeader
                x: 16
                width: parent.width - 32
                height: 1
                color: "#EEF0F5"
            }
            Loader {
                id: body
                width: parent.width
                sourceComponent: row.d.kind === "header" ? headerRow
                               : row.d.kind === "share" ? shareRow
                               : row.d.kind === "special" ? specialRow
                               : row.d.kind === "promo" ? promoCard : null
                property var d: row.d
            }
        }
    }

    Component {
        id: headerRow
        Item {
            // The row's entry, handed down by the loader.
            property var d: parent ? parent.d : ({})
            objectName: d.special ? "lineHeaderSpecial" : "lineHeader_" + d.section
            implicitHeight: 52
            Rectangle {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 4
                height: 18
                radius: 2
                color: "#2F6BFF"
            }
            Label {
                objectName: d.special ? "lineHeaderSpecialTitle" : "lineHeaderTitle_" + d.section
                x: 28
                anchors.verticalCenter: parent.verticalCenter
                text: d.special ? Lang.t.lines_special_title : d.title
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.bold: true
                color: "#1D2433"
            }
            ToolButton {
                objectName: "linePing_" + d.section
                visible: !d.special
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 36
                onClicked: lines.pingSection(d.section)
                contentItem: LineIcon { name: "speed"; color: "#2F6BFF" }
                background: Rectangle { radius: 18; color: parent.down ? "#E8EEFF" : "transparent" }
            }
        }
    }

    Component {
        id: delayText
        RowLayout {
            property string tag: ""
            property var delay: lines.delayOf(tag)
            spacing: 0
            visible: delay.shown
            Connections {
                target: lines
                function onDelayChanged(changed) {
                    if (changed === tag)
                        delay = lines.delayOf(tag)
                }
            }
            Label { Layout.alignment: Qt.AlignBaseline; text: Lang.t.lines_delay + " : "; color: "#8A93A6"; font.pixelSize: 13 }
            Label {
                Layout.alignment: Qt.AlignBaseline
                objectName: "lineDelayValue_" + tag
                text: delay.shown ? (delay.timeout ? " " + Lang.t.lines_timeout : delay.ms) : ""
                color: delay.colour || "#8A93A6"
                font.pixelSize: 13
                font.bold: true
            }
            Label { Layout.alignment: Qt.AlignBaseline; visible: !delay.timeout; text: " ms"; color: "#8A93A6"; font.pixelSize: 13 }
        }
    }

    Component {
        id: shareRow
        Item {
            // The row's entry, handed down by the loader.
            property var d: parent ? parent.d : ({})
            objectName: "lineRow_" + d.tag
            implicitHeight: Math.max(column.implicitHeight + 24, 68)
            MouseArea {
                objectName: "lineRowArea_" + d.tag
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: lines.openRow(d.row)
                Rectangle { anchors.fill: parent; color: "#F5F8FF"; visible: parent.containsMouse; z: -1 }
            }
            Image {
                id: flag
                objectName: "lineFlag_" + d.tag
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 24
                source: "qrc:/" + d.flag
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
            ColumnLayout {
                id: column
                anchors.left: flag.right
                anchors.leftMargin: 14
                anchors.right: arrow.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label {
                        objectName: "lineName_" + d.tag
                        text: d.name
                        textFormat: Text.PlainText
                        font.pixelSize: 15
                        font.bold: true
                        color: "#1D2433"
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        Layout.maximumWidth: column.width - tags.implicitWidth - 8
                    }
                    Row {
                        id: tags
                        spacing: 5
                        Repeater {
                            model: d.features
                            Rectangle {
                                required property var modelData
                                required property int index
                                objectName: "lineFeature_" + d.tag + "_" + index
                                width: tagText.implicitWidth + 12
                                height: 18
                                radius: 4
                                color: modelData.colour
                                Label {
                                    id: tagText
                                    anchors.centerIn: parent
                                    text: modelData.text
                                    textFormat: Text.PlainText
                                    color: modelData.ink
                                    font.pixelSize: 11
                                }
                            }
                        }
                    }
                    Item { Layout.fillWidth: true }
                }
                Row {
                    spacing: 0
                    Label {
                        objectName: "lineBandwidth_" + d.tag
                        text: Lang.t.lines_bandwidth + ":" + d.bandwidth + "M "
                        color: "#8A93A6"
                        font.pixelSize: 13
                    }
                    Loader {
                        objectName: "lineDelay_" + d.tag
                        sourceComponent: delayText
                        onLoaded: item.tag = d.tag
                    }
                }
            }
            LineIcon {
                id: arrow
                name: "chevron"
                color: "#B3BAC8"
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
            }
        }
    }

    Component {
        id: specialRow
        Item {
            // The row's entry, handed down by the loader.
            property var d: parent ? parent.d : ({})
            objectName: "lineRow_" + d.tag
            implicitHeight: column.implicitHeight + 24
            MouseArea {
                objectName: "lineRowArea_" + d.tag
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: lines.openRow(d.row)
                Rectangle { anchors.fill: parent; color: "#F5F8FF"; visible: parent.containsMouse; z: -1 }
            }
            Image {
                id: flag
                objectName: "lineFlag_" + d.tag
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 24
                source: "qrc:/" + d.flag
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
            ColumnLayout {
                id: column
                anchors.left: flag.right
                anchors.leftMargin: 14
                anchors.right: arrow.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 5
                RowLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    Label {
                        objectName: "lineName_" + d.tag
                        text: d.name
                        textFormat: Text.PlainText
                        font.pixelSize: 15
                        font.bold: true
                        color: "#1D2433"
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        Layout.maximumWidth: column.width * 0.6
                    }
                    Label {
                        objectName: "lineAddr_" + d.tag
                        text: "[ " + d.addr + " ] "
                        textFormat: Text.PlainText
                        color: "#5B6475"
                        font.pixelSize: 13
                        font.family: "monospace"
                    }
                    Item { Layout.fillWidth: true }
                }
                Row {
                    Label {
                        objectName: "lineBandwidth_" + d.tag
                        text: Lang.t.lines_bandwidth + ":" + d.bandwidth + "M "
                        color: "#8A93A6"
                        font.pixelSize: 13
                    }
                    Loader {
                        objectName: "lineDelay_" + d.tag
                        sourceComponent: delayText
                        onLoaded: item.tag = d.tag
                    }
                }
                RowLayout {
                    Label { Layout.alignment: Qt.AlignBaseline; text: Lang.t.lines_remain_before; color: "#5B6475"; font.pixelSize: 13 }
                    Label {
                        Layout.alignment: Qt.AlignBaseline
                        objectName: "lineRemain_" + d.tag
                        text: d.remain
                        color: d.remainColour
                        font.pixelSize: 13
                        font.bold: true
                    }
                    Label { Layout.alignment: Qt.AlignBaseline; text: Lang.t.lines_remain_after; color: "#5B6475"; font.pixelSize: 13 }
                }
                Label {
                    objectName: "lineRepair_" + d.tag
                    visible: d.repair
                    text: Lang.t.lines_maintenance
                    color: "#E5484D"
                    font.pixelSize: 13
                }
            }
            LineIcon {
                id: arrow
                name: "chevron"
                color: "#B3BAC8"
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
            }
        }
    }

    Component {
        id: promoCard
        Item {
            // The row's entry, handed down by the loader.
            property var d: parent ? parent.d : ({})
            objectName: "linePromoCard"
            implicitHeight: promo.implicitHeight + 32
            ColumnLayout {
                id: promo
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 10
                RowLayout {
                    spacing: 8
                    Rectangle { width: 4; height: 18; radius: 2; color: "#2F6BFF" }
                    Label {
                        objectName: "linePromoTitle"
                        text: Lang.t.lines_special_title
                        font.pixelSize: 16
                        font.bold: true
                        color: "#1D2433"
                    }
                }
                Label {
                    objectName: "linePromoText"
                    Layout.fillWidth: true
                    text: Lang.t.lines_promo_text
                    wrapMode: Text.Wrap
                    lineHeight: 1.35
                    color: "#4A5263"
                    font.pixelSize: 14
                }
                Label {
                    objectName: "linePromoLink"
                    text: Lang.t.lines_promo_link
                    color: promoLinkArea.containsMouse ? "#2456D6" : "#2F6BFF"
                    font.pixelSize: 14
                    font.underline: promoLinkArea.containsMouse
                    MouseArea {
                        id: promoLinkArea
                        objectName: "linePromoLinkArea"
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: lines.openPromo()
                    }
                }
                PrimaryButton {
                    objectName: "linePromoBuy"
                    text: Lang.t.lines_promo_buy
                    Layout.preferredWidth: 160
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: lines.openPromo()
                }
            }
        }
    }
}
