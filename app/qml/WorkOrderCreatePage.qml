// A new work order: the contact address (optional), the question type and
// the description; the button waits for a type and a description.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_WorkOrderCreatePage"
    background: Rectangle { color: "#F4F6FB" }

    WorkOrderCreateModel {
        id: form
        objectName: "workOrderCreateModel"
    }

    PageFrame {
        anchors.fill: parent
        routePath: "/work_order_create"
        header: Component {
            AppHeader {
                leading: Component {
                    ToolButton {
                        objectName: "workOrderCreateBack"
                        onClicked: form.back()
                        contentItem: Icon { name: "back"; color: "white" }
                        background: Item {}
                    }
                }
            }
        }
        ScrollView {
            id: scroll
            anchors.fill: parent
            contentWidth: availableWidth
            ColumnLayout {
                width: scroll.availableWidth
                spacing: 10
                Item { Layout.preferredHeight: 10 }
                Label {
                    text: Lang.t.wo_contact_email
                    font.pixelSize: 15
                    font.bold: true
                    color: "#1D2433"
                    Layout.leftMargin: 24
                }
                TextField {
                    objectName: "workOrderEmail"
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    placeholderText: Lang.t.wo_optional
                    text: form.email
                    onTextEdited: form.email = text
                }
                Label {
                    text: Lang.t.wo_your_trouble
                    font.pixelSize: 15
                    font.bold: true
                    color: "#1D2433"
                    Layout.leftMargin: 24
                    Layout.topMargin: 8
                }
                ComboBox {
                    id: question
                    objectName: "workOrderQuestion"
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    // The choices by position, their texts in the active
                    // language: a new language keeps the choice.
                    model: form.questionTypes.length
                    currentIndex: form.questionIndex
                    displayText: currentIndex < 0 ? Lang.t.wo_choose_question : form.questionTypes[currentIndex]
                    delegate: ItemDelegate {
                        required property int index
                        objectName: "workOrderQuestion_" + index
                        width: question.width
                        text: form.questionTypes[index]
                        highlighted: question.highlightedIndex === index
                    }
                    onActivated: (index) => form.questionIndex = index
                }
                Label {
                    text: Lang.t.wo_describe_title
                    font.pixelSize: 15
                    font.bold: true
                    color: "#1D2433"
                    Layout.leftMargin: 24
                    Layout.topMargin: 8
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.preferredHeight: 200
                    radius: 10
                    color: "white"
                    border.color: describe.activeFocus ? "#2F6BFF" : "#D5DAE5"
                    ScrollView {
                        anchors.fill: parent
                        anchors.margins: 4
                        TextArea {
                            id: describe
                            objectName: "workOrderDescribe"
                            wrapMode: TextEdit.Wrap
                            text: form.description
                            background: Item {}
                            // Typing past the limit is cut where the model cuts it.
                            onTextChanged: if (text !== form.description) {
                                form.description = text
                                if (text !== form.description) text = form.description
                            }
                        }
                    }
                }
                Label {
                    objectName: "workOrderCounter"
                    text: form.description.length + "/600"
                    color: "#8A93A6"
                    font.pixelSize: 13
                    Layout.alignment: Qt.AlignRight
                    Layout.rightMargin: 24
                }
                PrimaryButton {
                    objectName: "workOrderSubmit"
                    text: Lang.t.wo_submit
                    enabled: form.canSubmit
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.topMargin: 12
                    onClicked: form.submit()
                }
                Item { Layout.preferredHeight: 20 }
            }
        }
    }

    Popup {
        parent: Overlay.overlay
        modal: true
        visible: form.createdDialog
        closePolicy: Popup.NoAutoClose
        width: Math.min(parent ? parent.width - 60 : 420, 440)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        padding: 22
        background: Rectangle { radius: 16; color: "white" }
        contentItem: ColumnLayout {
            objectName: "workOrderCreatedDialog"
            spacing: 14
            Label {
                objectName: "workOrderCreatedTitle"
                text: Lang.t.submit_success
                font.pixelSize: 18
                font.bold: true
                color: "#1D2433"
            }
            Label {
                objectName: "workOrderCreatedText"
                text: Lang.t.wo_created_text
                wrapMode: Text.Wrap
                color: "#5B6475"
                Layout.fillWidth: true
            }
            Button {
                objectName: "workOrderCreatedOk"
                Layout.alignment: Qt.AlignRight
                text: Lang.t.i_know
                onClicked: form.acknowledgeCreated()
            }
        }
    }
}
