// The bordered list of the rule editor: the add row, then one row per rule
// of the user's rule file, and the add-rule dialog over the page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Rectangle {
    id: box
    objectName: "ruleList"
    implicitHeight: rows.implicitHeight + 2
    radius: 10
    border.color: "#DDE1EA"
    color: "white"

    RuleEditorModel {
        id: rules
        objectName: "ruleEditorModel"
    }
    Component.onCompleted: rules.reload()

    function actionLabel(action) {
        return action === "DIRECT" ? Lang.t.rule_direct : action === "REJECT" ? Lang.t.rule_reject : Lang.t.rule_proxy
    }
    function actionColor(action) {
        return action === "DIRECT" ? "#8A93A6" : action === "REJECT" ? "#E5484D" : "#1FA463"
    }

    ColumnLayout {
        id: rows
        x: 2
        y: 1
        width: parent.width - 4
        spacing: 0

        Label {
            objectName: "ruleLoading"
            visible: rules.loading
            text: Lang.t.loading_dots
            color: "#8A93A6"
            padding: 14
        }
        ItemDelegate {
            objectName: "addRuleRow"
            visible: !rules.loading
            Layout.fillWidth: true
            onClicked: rules.openAddDialog()
            contentItem: RowLayout {
                spacing: 10
                Icon { name: "add"; color: "#2F6BFF"; Layout.preferredWidth: 20; Layout.preferredHeight: 20 }
                Label { text: Lang.t.add_rule; color: "#2F6BFF"; font.pixelSize: 14; font.bold: true }
                Item { Layout.fillWidth: true }
            }
            background: Rectangle { radius: 10; color: parent.down ? "#EEF3FF" : "transparent" }
        }
        Repeater {
            model: rules.loading ? [] : rules.rules
            delegate: ColumnLayout {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                spacing: 0
                Rectangle { Layout.fillWidth: true; height: 1; color: "#EEF0F4" }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 6
                    spacing: 10
                    ToolButton {
                        objectName: "ruleDelete_" + index
                        onClicked: rules.deleteRule(modelData.value)
                        contentItem: Icon { name: "delete"; color: "#E5484D" }
                        Layout.preferredWidth: 36
                        Layout.preferredHeight: 36
                    }
                    Label {
                        objectName: "ruleValue_" + index
                        text: modelData.value
                        font.pixelSize: 14
                        color: "#1D2433"
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "ruleAction_" + index
                        text: "[" + box.actionLabel(modelData.action) + "]"
                        color: box.actionColor(modelData.action)
                        font.pixelSize: 13
                        font.bold: true
                        Layout.rightMargin: 8
                    }
                }
            }
        }
    }

    // The add-rule dialog, over the whole window.
    Popup {
        id: dialog
        objectName: "addRuleDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 420, 460)
        modal: true
        visible: rules.dialogOpen
        closePolicy: Popup.NoAutoClose
        padding: 24
        onClosed: if (rules.dialogOpen) rules.cancelAddDialog()
        background: Rectangle { radius: 16; color: "white" }
        contentItem: ColumnLayout {
            spacing: 10
            Item { implicitHeight: 4 }
            Label { text: Lang.t.rule_domain; font.pixelSize: 14; font.bold: true; color: "#1D2433" }
            TextField {
                objectName: "addRuleInput"
                font.pixelSize: 15
                leftPadding: 12
                color: "#1D2433"
                background: Rectangle {
                    implicitHeight: 42
                    radius: 10
                    color: "#F7F8FB"
                    border.color: parent.activeFocus ? "#2F6BFF" : "#DDE1EA"
                }
                Layout.fillWidth: true
                placeholderText: Lang.t.rule_hint
                text: rules.dialogText
                maximumLength: 2048
                onTextEdited: rules.dialogText = text
                selectByMouse: true
            }
            Item { implicitHeight: 4 }
            Label { text: Lang.t.rule_type; font.pixelSize: 14; font.bold: true; color: "#1D2433" }
            Rectangle { Layout.fillWidth: true; height: 1; color: "#E6E9F0" }
            RowLayout {
                spacing: 6
                Repeater {
                    model: [{ v: "PROXY", t: "rule_proxy" }, { v: "DIRECT", t: "rule_direct" }, { v: "REJECT", t: "rule_reject" }]
                    delegate: RadioButton {
                        required property var modelData
                        objectName: "addRuleAction_" + modelData.v
                        text: Lang.t[modelData.t]
                        checkable: false
                        checked: rules.dialogAction === modelData.v
                        onClicked: rules.dialogAction = modelData.v
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 10
                spacing: 12
                PrimaryButton {
                    objectName: "addRuleCancel"
                    Layout.preferredWidth: 1  // equal halves
                    outlined: true
                    text: Lang.t.cancel
                    Layout.fillWidth: true
                    onClicked: rules.cancelAddDialog()
                }
                PrimaryButton {
                    objectName: "addRuleOk"
                    Layout.preferredWidth: 1  // equal halves
                    text: Lang.t.ok
                    Layout.fillWidth: true
                    onClicked: rules.confirmAddDialog()
                }
            }
        }
    }
}
