/*
 * Renders the main window and each sheet dialog, filled with localized sample text, to PNG files
 * in a folder. Each written path is printed to standard output and each failure to standard error.
 * Each dialog is built from a throwaway handler, shown just long enough to grab its pixels, then
 * drawn onto a grab of the main window by onWindow. The run goes on past failed saves and returns
 * 0 only when every image was written, else 1.
 */
#include "macqt/main_window.h"
#include "macqt/program.h"
#include "macqt/qt_support.h"

#include <QApplication>
#include <QDir>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>

#include <iostream>

namespace ferry::macqt {

namespace {

// Three passes let the layout and paint events posted by show() be handled before grabbing; it is
// a fixed count, not a wait on any condition.
void settle() {
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

// Logs a failed write and returns false, so the caller can fold the results of all saves into one
// flag.
bool save(const QPixmap& pixmap, const QString& folder, const QString& name) {
    const QString path = QDir(folder).filePath(name);
    if (!pixmap.save(path, "PNG")) {
        std::cerr << "ferrymac: cannot write " << toPath(path) << '\n';
        return false;
    }
    std::cout << toPath(path) << '\n';
    return true;
}

// The window with the dialog drawn on it below the menu bar, centred, as a sheet shows.
QPixmap onWindow(MainWindow& window, QDialog& dialog) {
    // The dialog is sized, shown and grabbed on its own, then hidden again before the window is
    // grabbed, so the window image holds only the window.
    dialog.adjustSize();
    dialog.show();
    settle();
    const QPixmap sheet = dialog.grab();
    dialog.hide();
    QPixmap canvas = window.grab();
    QPainter painter(&canvas);
    const int top = window.menuBar()->height();
    // Centred horizontally: an 800-pixel window and a 440-pixel sheet give x = 180; a sheet wider
    // than the window gets a negative x and is clipped on both sides.
    const int x = (canvas.width() - sheet.width()) / 2;
    // A translucent rectangle offset 3 pixels right and down serves as a shadow; the sheet then
    // covers all of it but its right and bottom edge, and a one-pixel outline is drawn just inside
    // the sheet's bounds.
    painter.fillRect(QRect(x + 3, top + 3, sheet.width(), sheet.height()), QColor(0, 0, 0, 60));
    painter.drawPixmap(x, top, sheet);
    painter.setPen(QColor(0, 0, 0, 110));
    painter.drawRect(QRect(x, top, sheet.width() - 1, sheet.height() - 1));
    return canvas;
}

} // namespace

int renderScreenshots(FerrymacProgram& program, const QString& folder) {
    MainWindow* window = program.window();
    // Nothing is written without a window, or when the folder cannot be created.
    if (window == nullptr || !QDir().mkpath(folder))
        return 1;
    window->show();
    settle();
    bool ok = save(window->grab(), folder, QStringLiteral("ferrymac-main.png"));

    const mac::StringTable& s = program.strings();
    const std::u16string okTitle = s.localizedString("OK_BUTTON", u"Ok");
    const std::u16string cancelTitle = s.localizedString("CANCEL_BUTTON", u"Cancel");
    // save comes before && ok, so one failed save never short-circuits the saves that follow.
    auto shoot = [&](QDialog& dialog, const char* name) {
        ok = save(onWindow(*window, dialog), folder,
                  QStringLiteral("ferrymac-sheet-%1.png").arg(QLatin1String(name))) &&
             ok;
    };

    {
        // Each handler and its dialog live in their own block, so each dialog is destroyed before
        // the next one is built.
        mac::okButtonDlgHandler about(s.localizedString("MESSAGE_ABOUT_DLG_TITLE") + u"\n\n" +
                                          s.localizedString("MESSAGE_ABOUT_DLG_COPYRIGHT") + u"\n\n" +
                                          s.localizedString("MESSAGE_ABOUT_DLG_VERSION"),
                                      s.localizedString("OK_BUTTON", u"ok"));
        OkButtonDialog dialog(about, window);
        shoot(dialog, "message");
    }
    {
        // The path only fills the message text; nothing is read from it.
        const std::vector<mac::FormatArgument> path{
            fromPath(program.session().applicationRootPath + "/Reports/q4.txt.xml").toStdU16String()};
        mac::YesNoDlgHandler question(mac::formatMessage(s.localizedString("MESSAGE_TRY_AGAIN_YES_NO"), path),
                                      s.localizedString("YES_BUTTON", u"Yes"),
                                      s.localizedString("NO_BUTTON", u"No"), true, false);
        YesNoDialog dialog(question, window);
        shoot(dialog, "yesno");
    }
    {
        mac::CopyEncryptSheet choice(s.localizedString("MESSAGE_COPY_ENCRYPT_DLG"),
                                     s.localizedString("MESSAGE_COPY_ENCRYPT_DLG_OPTIONS"),
                                     s.localizedString("MESSAGE_COPY_ENCRYPT_DLG_ENCRYPT_OPTION"),
                                     s.localizedString("MESSAGE_COPY_ENCRYPT_DLG_NO_ENCRYPTION_OPTION"),
                                     s.localizedString("OK_BUTTON", u"ok"));
        CopyEncryptDialog dialog(choice, window);
        shoot(dialog, "copy-encrypt");
    }
    {
        mac::SplashScreen progress(s.localizedString("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"));
        SplashDialog dialog(progress, window);
        shoot(dialog, "progress");
    }
    {
        mac::EncryptionPasswordSheet sheet(
            s, s.localizedString("MESSAGE_ENCRYPTION_DLG_ENCRYPT_FILE_FOLDER") + u"\"minutes.txt\"",
            s.localizedString("MESSAGE_ENCRYPTION_DLG_PASSWORD"),
            s.localizedString("MESSAGE_ENCRYPTON_DLG_CONFIRM_PASSWORD"),
            s.localizedString("MESSAGE_ENCRYPTON_DLG_USE_SAME_PASSWORD"),
            s.localizedString("MESSAGE_ENCRYPTION_DLG_SET_DDP"), okTitle, cancelTitle);
        PasswordDialog dialog(sheet, window);
        shoot(dialog, "encryption-password");
    }
    {
        // A sample count of remaining attempts, substituted into the attempts message.
        const std::vector<mac::FormatArgument> attempts{std::int64_t{4}};
        mac::DecryptionPasswordSheet sheet(
            s, s.localizedString("MESSAGE_DECRYPTION_DLG_DECRYPT_FILE_FOLDER") + u"\"q4.txt.xml\"",
            s.localizedString("MESSAGE_DECRYPTION_DLG_PASSWORD"),
            s.localizedString("MESSAGE_DECRYPTION_DLG_SET_DDP"),
            mac::formatMessage(s.localizedString("MESSAGE_PASSWORD_ATTEMPTS"), attempts), okTitle,
            cancelTitle);
        PasswordDialog dialog(sheet, window);
        shoot(dialog, "decryption-password");
    }
    {
        mac::SetDeviceDefaultPasswordSheet sheet(s, s.localizedString("MESSAGE_SETUP_DDP_DLG"),
                                                 s.localizedString("MESSAGE_ENCRYPTION_DLG_PASSWORD"),
                                                 s.localizedString("MESSAGE_ENCRYPTON_DLG_CONFIRM_PASSWORD"),
                                                 okTitle, cancelTitle);
        PasswordDialog dialog(sheet, window);
        shoot(dialog, "set-device-default-password");
    }
    return ok ? 0 : 1;
}

} // namespace ferry::macqt
