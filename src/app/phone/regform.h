// The account dialog: server, user, password, proxy and an optional STUN server. "Save"
// closes it only when a server is given.
#pragma once

#include <QDialog>

#include "app/phone/dialogs.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace quorel {

class TRegistrationForm : public QDialog {
public:
    TRegistrationForm(TPhoneDialogsPtr ADialogs, QWidget* Parent = nullptr);

    QLineEdit* ServerEdit;
    QLineEdit* UserEdit;
    QLineEdit* PasswordEdit;
    QLineEdit* ProxyEdit;
    QCheckBox* StunBox;
    QLineEdit* STUNEdit;
    QPushButton* SaveBtn;
    QPushButton* CancelBtn;

    // "Save": closes with Accepted unless validation keeps the dialog open.
    void accept() override;

private:
    void StunBoxClick();
    // False, after telling the user, when the dialog may not close with "Save".
    bool FormCloseQuery();

    TPhoneDialogsPtr FDialogs;
};

}  // namespace quorel
