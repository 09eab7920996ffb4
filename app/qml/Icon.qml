// Small line icons drawn in place, so that every sign looks the same on
// every platform and in both languages.
import QtQuick

Canvas {
    id: icon
    property string name: ""
    property color color: "#2F6BFF"
    implicitWidth: 22
    implicitHeight: 22
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        var ctx = getContext("2d")
        var w = width, h = height
        ctx.reset()
        ctx.strokeStyle = color
        ctx.fillStyle = color
        ctx.lineWidth = Math.max(1.5, w / 12)
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        if (name === "mail") {
            ctx.strokeRect(w * 0.1, h * 0.22, w * 0.8, h * 0.56)
            ctx.beginPath(); ctx.moveTo(w * 0.1, h * 0.24); ctx.lineTo(w * 0.5, h * 0.55); ctx.lineTo(w * 0.9, h * 0.24); ctx.stroke()
        } else if (name === "lock") {
            ctx.strokeRect(w * 0.2, h * 0.45, w * 0.6, h * 0.45)
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.45, w * 0.2, Math.PI, 0); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.66, w * 0.05, 0, Math.PI * 2); ctx.fill()
        } else if (name === "gift") {
            ctx.strokeRect(w * 0.15, h * 0.4, w * 0.7, h * 0.5)
            ctx.strokeRect(w * 0.1, h * 0.28, w * 0.8, h * 0.14)
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.28); ctx.lineTo(w * 0.5, h * 0.9); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.38, h * 0.2, w * 0.1, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.62, h * 0.2, w * 0.1, 0, Math.PI * 2); ctx.stroke()
        } else if (name === "home") {
            ctx.beginPath(); ctx.moveTo(w * 0.12, h * 0.5); ctx.lineTo(w * 0.5, h * 0.14); ctx.lineTo(w * 0.88, h * 0.5); ctx.stroke()
            ctx.strokeRect(w * 0.24, h * 0.44, w * 0.52, h * 0.44)
            ctx.strokeRect(w * 0.43, h * 0.62, w * 0.14, h * 0.26)
        } else if (name === "line") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.4, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.ellipse(w * 0.32, h * 0.1, w * 0.36, h * 0.8); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.1, h * 0.5); ctx.lineTo(w * 0.9, h * 0.5); ctx.stroke()
        } else if (name === "vip") {
            ctx.beginPath(); ctx.moveTo(w * 0.12, h * 0.3); ctx.lineTo(w * 0.32, h * 0.55); ctx.lineTo(w * 0.5, h * 0.2)
            ctx.lineTo(w * 0.68, h * 0.55); ctx.lineTo(w * 0.88, h * 0.3); ctx.lineTo(w * 0.8, h * 0.8); ctx.lineTo(w * 0.2, h * 0.8)
            ctx.closePath(); ctx.stroke()
        } else if (name === "ticket") {
            ctx.strokeRect(w * 0.18, h * 0.12, w * 0.64, h * 0.76)
            ctx.beginPath(); ctx.moveTo(w * 0.32, h * 0.34); ctx.lineTo(w * 0.68, h * 0.34)
            ctx.moveTo(w * 0.32, h * 0.5); ctx.lineTo(w * 0.68, h * 0.5); ctx.moveTo(w * 0.32, h * 0.66); ctx.lineTo(w * 0.55, h * 0.66); ctx.stroke()
        } else if (name === "coupon") {
            ctx.strokeRect(w * 0.1, h * 0.28, w * 0.8, h * 0.44)
            ctx.beginPath(); ctx.moveTo(w * 0.62, h * 0.28); ctx.lineTo(w * 0.62, h * 0.72); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.36, h * 0.5, w * 0.07, 0, Math.PI * 2); ctx.stroke()
        } else if (name === "person" || name === "invite") {
            ctx.beginPath(); ctx.arc(w * 0.45, h * 0.32, w * 0.16, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.45, h * 0.92, w * 0.32, Math.PI * 1.1, Math.PI * 1.9); ctx.stroke()
            if (name === "invite") {
                ctx.beginPath(); ctx.moveTo(w * 0.8, h * 0.3); ctx.lineTo(w * 0.8, h * 0.56); ctx.moveTo(w * 0.67, h * 0.43); ctx.lineTo(w * 0.93, h * 0.43); ctx.stroke()
            }
        } else if (name === "exit") {
            ctx.beginPath(); ctx.moveTo(w * 0.55, h * 0.15); ctx.lineTo(w * 0.2, h * 0.15); ctx.lineTo(w * 0.2, h * 0.85); ctx.lineTo(w * 0.55, h * 0.85); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.42, h * 0.5); ctx.lineTo(w * 0.88, h * 0.5); ctx.moveTo(w * 0.72, h * 0.34); ctx.lineTo(w * 0.88, h * 0.5); ctx.lineTo(w * 0.72, h * 0.66); ctx.stroke()
        } else if (name === "help") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.4, w * 0.13, Math.PI * 1.1, Math.PI * 2.45); ctx.lineTo(w * 0.5, h * 0.62); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.75, w * 0.04, 0, Math.PI * 2); ctx.fill()
        } else if (name === "doc") {
            ctx.beginPath(); ctx.moveTo(w * 0.22, h * 0.1); ctx.lineTo(w * 0.6, h * 0.1); ctx.lineTo(w * 0.78, h * 0.28); ctx.lineTo(w * 0.78, h * 0.9)
            ctx.lineTo(w * 0.22, h * 0.9); ctx.closePath(); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.34, h * 0.5); ctx.lineTo(w * 0.66, h * 0.5); ctx.moveTo(w * 0.34, h * 0.68); ctx.lineTo(w * 0.66, h * 0.68); ctx.stroke()
        } else if (name === "shield" || name === "logo") {
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.08); ctx.lineTo(w * 0.85, h * 0.22); ctx.quadraticCurveTo(w * 0.85, h * 0.75, w * 0.5, h * 0.92)
            ctx.quadraticCurveTo(w * 0.15, h * 0.75, w * 0.15, h * 0.22); ctx.closePath()
            if (name === "logo") { ctx.fill(); ctx.strokeStyle = "#2F6BFF" } else { ctx.stroke() }
            ctx.beginPath(); ctx.moveTo(w * 0.34, h * 0.5); ctx.lineTo(w * 0.46, h * 0.62); ctx.lineTo(w * 0.67, h * 0.38); ctx.stroke()
        } else if (name === "add") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.3); ctx.lineTo(w * 0.5, h * 0.7); ctx.moveTo(w * 0.3, h * 0.5); ctx.lineTo(w * 0.7, h * 0.5); ctx.stroke()
        } else if (name === "delete") {
            ctx.beginPath(); ctx.moveTo(w * 0.15, h * 0.25); ctx.lineTo(w * 0.85, h * 0.25); ctx.moveTo(w * 0.4, h * 0.25); ctx.lineTo(w * 0.42, h * 0.12)
            ctx.lineTo(w * 0.58, h * 0.12); ctx.lineTo(w * 0.6, h * 0.25); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.24, h * 0.25); ctx.lineTo(w * 0.3, h * 0.9); ctx.lineTo(w * 0.7, h * 0.9); ctx.lineTo(w * 0.76, h * 0.25); ctx.stroke()
        } else if (name === "chevron") {
            ctx.beginPath(); ctx.moveTo(w * 0.25, h * 0.38); ctx.lineTo(w * 0.5, h * 0.62); ctx.lineTo(w * 0.75, h * 0.38); ctx.stroke()
        } else if (name === "arrow") {
            ctx.beginPath(); ctx.moveTo(w * 0.38, h * 0.2); ctx.lineTo(w * 0.66, h * 0.5); ctx.lineTo(w * 0.38, h * 0.8); ctx.stroke()
        } else if (name === "version") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.36, Math.PI * 0.2, Math.PI * 1.8); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.86, h * 0.22); ctx.lineTo(w * 0.84, h * 0.44); ctx.lineTo(w * 0.64, h * 0.38); ctx.stroke()
        } else if (name === "agent") {
            ctx.strokeRect(w * 0.12, h * 0.32, w * 0.76, h * 0.52)
            ctx.strokeRect(w * 0.36, h * 0.16, w * 0.28, h * 0.16)
            ctx.beginPath(); ctx.moveTo(w * 0.12, h * 0.54); ctx.lineTo(w * 0.88, h * 0.54); ctx.stroke()
        } else if (name === "back") {
            ctx.beginPath(); ctx.moveTo(w * 0.62, h * 0.18); ctx.lineTo(w * 0.3, h * 0.5); ctx.lineTo(w * 0.62, h * 0.82); ctx.stroke()
        } else if (name === "warning") {
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.08); ctx.lineTo(w * 0.95, h * 0.9); ctx.lineTo(w * 0.05, h * 0.9); ctx.closePath(); ctx.fill()
            ctx.fillStyle = "white"
            ctx.fillRect(w * 0.46, h * 0.35, w * 0.08, h * 0.3)
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.77, w * 0.05, 0, Math.PI * 2); ctx.fill()
        } else if (name === "error") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.35, h * 0.35); ctx.lineTo(w * 0.65, h * 0.65)
            ctx.moveTo(w * 0.65, h * 0.35); ctx.lineTo(w * 0.35, h * 0.65); ctx.stroke()
        } else if (name === "success") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.3, h * 0.52); ctx.lineTo(w * 0.45, h * 0.66); ctx.lineTo(w * 0.7, h * 0.38); ctx.stroke()
        } else if (name === "info") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.fillRect(w * 0.46, h * 0.44, w * 0.08, h * 0.3)
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.32, w * 0.05, 0, Math.PI * 2); ctx.fill()
        }
    }
}
