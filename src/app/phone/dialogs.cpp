/*
 * TQtDialogs shows each dialog modally with Qt and turns its result into a plain value, so its
 * callers deal only in booleans and strings.
 */
#include "app/phone/dialogs.h"

#include <QFileDialog>
#include <QSystemTrayIcon>

#include "app/phone/regform.h"

namespace quorel {

bool TPhoneDialogs::HasTray()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TQtDialogs::Message(QWidget* Parent, QMessageBox::Icon Icon, const QString& Title, const QString& Text)
{
    QMessageBox box(Icon, Title, Text, QMessageBox::Ok, Parent);
    box.exec();
}

bool TQtDialogs::Confirm(QWidget* Parent, const QString& Title, const QString& Text)
{
    QMessageBox box(QMessageBox::Warning, Title, Text, QMessageBox::Yes | QMessageBox::No, Parent);
    // Only Yes counts; No or closing the box gives false.
    return box.exec() == QMessageBox::Yes;
}

QString TQtDialogs::SaveFileName(QWidget* Parent)
{
    // An empty string means the user cancelled.
    return QFileDialog::getSaveFileName(Parent, "Save Audio File", QString(), "WAV files (*.wav);;All files (*)");
}

bool TQtDialogs::RunAccountDialog(TRegistrationForm& Form)
{
    // A rejected or closed form gives false.
    return Form.exec() == QDialog::Accepted;
}

void TQtDialogs::About(QWidget* Parent, const QString& Text)
{
    QMessageBox::about(Parent, "About Quorel SIP Phone", Text);
}

}  // namespace quorel
