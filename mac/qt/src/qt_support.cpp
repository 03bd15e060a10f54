/*
 * Helpers shared by the Qt dialogs. They convert between file-system byte paths and QString
 * through Qt's file name encoding, strip mnemonic markers from button and label text, and give
 * widgets accessible names taken from their visible text.
 */
#include "macqt/qt_support.h"

#include <QAbstractButton>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QWidget>

namespace ferry::macqt {

QString fromPath(std::string_view path) {
    return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

std::string toPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// Each single & is dropped and each && becomes one literal &, so "&Save && Quit" yields "Save &
// Quit"; a trailing lone & is dropped too.
QString withoutMnemonic(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                out.append(u'&');
                ++i;
            }
            continue;
        }
        out.append(text[i]);
    }
    return out;
}

namespace {

void nameOne(QWidget* w) {
    // A name already set, by code or by an earlier pass, is never overwritten.
    if (!w->accessibleName().isEmpty())
        return;
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        w->setAccessibleName(withoutMnemonic(button->text()));
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        w->setAccessibleName(withoutMnemonic(label->text()));
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        w->setAccessibleName(withoutMnemonic(group->title()));
    }
}

} // namespace

void nameControlsForAccessibility(QWidget* root) {
    if (root == nullptr)
        return;
    nameOne(root);
    const auto widgets = root->findChildren<QWidget*>();
    for (QWidget* w : widgets)
        nameOne(w);
    // Input fields are named by the labels that name them.
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // Buddy names also lose every colon and the surrounding spaces, so "&Password:" gives
        // "Password".
        QWidget* buddy = label->buddy();
        if (buddy != nullptr && buddy->accessibleName().isEmpty())
            buddy->setAccessibleName(withoutMnemonic(label->text()).remove(u':').trimmed());
    }
}

} // namespace ferry::macqt
