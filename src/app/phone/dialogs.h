// Every modal question the phone asks goes through TPhoneDialogs, so that tests can answer
// it instead of a person (TQtDialogs shows the real boxes).
#pragma once

#include <QMessageBox>
#include <QString>

#include <memory>

class QWidget;

namespace quorel {

class TRegistrationForm;

class TPhoneDialogs {
public:
    virtual ~TPhoneDialogs() = default;
    // A box with one OK button.
    virtual void Message(QWidget* Parent, QMessageBox::Icon Icon, const QString& Title, const QString& Text) = 0;
    // Warning icon, Yes and No; true for Yes.
    virtual bool Confirm(QWidget* Parent, const QString& Title, const QString& Text) = 0;
    // The file to save a recording to; empty when the user cancels.
    virtual QString SaveFileName(QWidget* Parent) = 0;
    // Runs the account dialog; true when it closed with "Save".
    virtual bool RunAccountDialog(TRegistrationForm& Form) = 0;
    virtual void About(QWidget* Parent, const QString& Text) = 0;
    // Whether the desktop shows tray icons (asked once, when the window is built).
    virtual bool HasTray();
};
using TPhoneDialogsPtr = std::shared_ptr<TPhoneDialogs>;

class TQtDialogs : public TPhoneDialogs {
public:
    void Message(QWidget* Parent, QMessageBox::Icon Icon, const QString& Title, const QString& Text) override;
    bool Confirm(QWidget* Parent, const QString& Title, const QString& Text) override;
    QString SaveFileName(QWidget* Parent) override;
    bool RunAccountDialog(TRegistrationForm& Form) override;
    void About(QWidget* Parent, const QString& Text) override;
};

}  // namespace quorel
