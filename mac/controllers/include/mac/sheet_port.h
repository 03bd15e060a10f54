// The program's user-interface port: how sheets, panels and alerts reach the user. The controllers and
// flows talk to the user only through it. The Qt program implements it with window-modal dialogs (real
// sheets on macOS); tests implement it with a script.
//
// A run* call returns when the sheet has ended. The port drives the sheet through the controller's own
// button actions (clickYes, getPasswordFromSheet, ...), so the controller's checks are what decides;
// a password sheet stays up until its isValidPassword is true.
#pragma once

#include "mac/sheets.h"

namespace ferry::mac {

class SheetPort {
public:
    virtual ~SheetPort() = default;

    virtual void runOkButtonDlg(okButtonDlgHandler& sheet, SheetParent parent) = 0;
    virtual void runYesNoDlg(YesNoDlgHandler& sheet, SheetParent parent) = 0;
    virtual void runCopyEncryptSheet(CopyEncryptSheet& sheet, SheetParent parent) = 0;
    virtual void runEncryptionPasswordSheet(EncryptionPasswordSheet& sheet, SheetParent parent) = 0;
    virtual void runDecryptionPasswordSheet(DecryptionPasswordSheet& sheet, SheetParent parent) = 0;
    virtual void runSetDeviceDefaultPasswordSheet(SetDeviceDefaultPasswordSheet& sheet,
                                                  SheetParent parent) = 0;

    // The progress sheet is shown without waiting and ended by endSplashScreen.
    virtual void beginSplashScreen(SplashScreen& sheet, SheetParent parent) = 0;
    virtual void endSplashScreen(SplashScreen& sheet) = 0;

    // Sets returnCode to the index of the button pressed.
    virtual void runAlertSheet(AlertSheet& alert, SheetParent parent) = 0;
    // Fills `chosen` (empty after Cancel).
    virtual void runOpenPanel(OpenPanel& panel, SheetParent parent) = 0;
};

} // namespace ferry::mac
