/*
 * Builds the modal SIP account dialog: four line edits, a STUN check box that gates a fifth edit,
 * and Save and Cancel buttons in a row under the form. Cancel rejects at once, while Save and the
 * Enter key go through the overridden accept, which closes the dialog only when a server is given
 * and otherwise shows an error through FDialogs.
 */
#include "app/phone/regform.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace quorel {

TRegistrationForm::TRegistrationForm(TPhoneDialogsPtr ADialogs, QWidget* Parent)
    : QDialog(Parent), FDialogs(std::move(ADialogs))
{
    setObjectName("TRegistrationForm");
    setWindowTitle("SIP account");
    setModal(true);
    // Each edit is parented to the dialog, so Qt deletes it with the dialog.
    auto make = [this](const char* Name) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(Name);
        edit->setMinimumWidth(220);
        return edit;
    };
    ServerEdit = make("ServerEdit");
    UserEdit = make("UserEdit");
    PasswordEdit = make("PasswordEdit");
    PasswordEdit->setEchoMode(QLineEdit::Password);
    ProxyEdit = make("ProxyEdit");
    StunBox = new QCheckBox("use STUN", this);
    StunBox->setObjectName("StunBox");
    STUNEdit = make("STUNEdit");
    // Starts disabled, which matches the unchecked box; StunBoxClick keeps the two in step after
    // that.
    STUNEdit->setEnabled(false);
    SaveBtn = new QPushButton("Save", this);
    SaveBtn->setObjectName("SaveBtn");
    // As the default button, Save also answers the Enter key.
    SaveBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");

    auto* form = new QFormLayout;
    form->addRow("SIP server", ServerEdit);
    form->addRow("User", UserEdit);
    form->addRow("Password", PasswordEdit);
    form->addRow("Proxy", ProxyEdit);
    form->addRow(StunBox, STUNEdit);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(SaveBtn);
    buttons->addWidget(CancelBtn);
    auto* all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addLayout(buttons);
    // A fixed dialog frame: the size that the layout asks for, no more.
    all->setSizeConstraint(QLayout::SetFixedSize);

    connect(StunBox, &QCheckBox::toggled, this, [this] { StunBoxClick(); });
    // A pointer to the virtual QDialog::accept still dispatches to the override, so Save is
    // validated.
    connect(SaveBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TRegistrationForm::StunBoxClick()
{
    STUNEdit->setEnabled(StunBox->isChecked());
    // Unchecking drops any STUN address typed, so a disabled field never carries a value.
    if (!StunBox->isChecked())
        STUNEdit->clear();
}

bool TRegistrationForm::FormCloseQuery()
{
    // Only the server is required; user, password and proxy may be empty.
    if (!ServerEdit->text().isEmpty())
        return true;
    FDialogs->Message(this, QMessageBox::Critical, "Error", "Please enter SIP server.");
    return false;
}

void TRegistrationForm::accept()
{
    if (FormCloseQuery())
        QDialog::accept();
}

}  // namespace quorel
