// The accounts page of the main window: loading and saving the account in use and the
// device choices, and the Select, Add, Edit and Remove commands.
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include "app/phone/frames.h"
#include "app/phone/mainform.h"
#include "app/phone/regform.h"

namespace quorel {
namespace {

// Column 0 holds the server and column 1 the user; SelectedPair and ListHasPair read them back in
// that order.
QTreeWidgetItem* NewItem(const std::string& Server, const std::string& User)
{
    return new QTreeWidgetItem(QStringList{QString::fromStdString(Server), QString::fromStdString(User)});
}

// Selects the first entry whose text equals Name, both without surrounding blanks;
// leaves the selection as it is when none does.
void SelectByName(QComboBox* List, const std::string& Name)
{
    // Both sides are trimmed, so a stored " Speakers " matches the entry "Speakers".
    const QString wanted = QString::fromStdString(Name).trimmed();
    for (int i = 0; i < List->count(); ++i)
        if (List->itemText(i).trimmed() == wanted) {
            List->setCurrentIndex(i);
            return;
        }
}

}  // namespace

TAccountInfo TMainForm::EditTexts() const
{
    // The sixth field carries the password that could not be opened, so it travels together with
    // the texts.
    return {ServerEditText, UserEditText, PasswordEditText, STUNEditText, ProxyEditText, FUnopenedPassword};
}

void TMainForm::SetEditTexts(const TAccountInfo& Info)
{
    ServerEditText = Info.Server;
    UserEditText = Info.User;
    PasswordEditText = Info.Password;
    STUNEditText = Info.STUN;
    ProxyEditText = Info.Proxy;
    // The unopened password is kept only while no plain password is known: Password "" with
    // Unopened X keeps X, while Password "p" clears it.
    FUnopenedPassword = Info.Password.empty() ? Info.Unopened : "";
}

void TMainForm::ReportLostPasswords(const std::vector<std::string>& Lost)
{
    if (Lost.empty())
        return;
    // Each account name goes on its own line below the message.
    QString names;
    for (const auto& name : Lost)
        names += "\n" + QString::fromStdString(name);
    FDialogs->Message(this, QMessageBox::Warning, "Passwords",
                      "The saved passwords of these accounts cannot be opened with this user's key and must "
                      "be entered again:\n" +
                          names);
}

bool TMainForm::EnterLostPassword()
{
    // True means nothing is lost: either no unopened password exists or one has already been
    // typed, and only otherwise is the dialog shown.
    if (FUnopenedPassword.empty() || !PasswordEditText.empty())
        return true;
    TRegistrationForm form(FDialogs, this);
    form.ServerEdit->setText(QString::fromStdString(ServerEditText));
    form.UserEdit->setText(QString::fromStdString(UserEditText));
    form.STUNEdit->setText(QString::fromStdString(STUNEditText));
    form.ProxyEdit->setText(QString::fromStdString(ProxyEditText));
    // Cancelling or leaving the password empty returns false and leaves the texts and the settings
    // as they were.
    if (!FDialogs->RunAccountDialog(form) || form.PasswordEdit->text().isEmpty())
        return false;
    // The saved slot is looked up by the old server and user, before SetEditTexts replaces them
    // with the dialog's, so a renamed account still updates its own slot; 0 means it is not saved.
    const int32_t k = FSettings->FindSaved(ServerEditText, UserEditText);
    const TAccountInfo info{form.ServerEdit->text().toStdString(), form.UserEdit->text().toStdString(),
                            form.PasswordEdit->text().toStdString(), form.STUNEdit->text().toStdString(),
                            form.ProxyEdit->text().toStdString()};
    SetEditTexts(info);
    FSettings->WriteAccountInUse(info);
    if (k > 0)
        FSettings->WriteSaved(k, info);
    return true;
}

bool TMainForm::SelectedPair(std::string& Server, std::string& User) const
{
    // Only the first selected row counts.
    const auto items = FAccountsFrm->AccountList->selectedItems();
    if (items.isEmpty())
        return false;
    Server = items.first()->text(0).toStdString();
    User = items.first()->text(1).toStdString();
    return true;
}

bool TMainForm::ListHasPair(const std::string& Server, const std::string& User) const
{
    // Texts are compared exactly, without the trimming that SelectByName does.
    auto* list = FAccountsFrm->AccountList;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0).toStdString() == Server &&
            list->topLevelItem(i)->text(1).toStdString() == User)
            return true;
    return false;
}

void TMainForm::LoadAccountInfo()
{
    // Passwords that an older version wrote in plain text are sealed from now on.
    Guarded([this] { FSettings->ProtectPlainPasswords(); });
    // The account in use heads the list, but only when it has a server.
    SetEditTexts(FSettings->ReadAccountInUse());
    auto* list = FAccountsFrm->AccountList;
    list->clear();
    if (!ServerEditText.empty())
        list->addTopLevelItem(NewItem(ServerEditText, UserEditText));
    // Saved accounts are numbered from 1, and the one equal to the account in use is skipped: with
    // a/b in use and saved a/b and c/d, the list shows a/b then c/d.
    const int32_t count = FSettings->SavedCount();
    auto& ini = FSettings->Ini();
    for (int32_t i = 1; i <= count; ++i) {
        const std::string server = ini.ReadString(SavedSection(i), "Server", "");
        const std::string user = ini.ReadString(SavedSection(i), "User", "");
        if (server != ServerEditText || user != UserEditText)
            list->addTopLevelItem(NewItem(server, user));
    }
    // A device name that no longer exists leaves its list on the current entry.
    SelectByName(FAudioFrm->waveInDevice, ini.ReadString("AUDIO", "In", ""));
    SelectByName(FAudioFrm->waveOutDevice, ini.ReadString("AUDIO", "Out", ""));
    SelectByName(FAudioFrm->waveRingDevice, ini.ReadString("AUDIO", "Ring", ""));
    // Accounts whose passwords could not be opened are reported once the page is filled.
    ReportLostPasswords(FSettings->UnopenedAccounts());
}

void TMainForm::SaveAccountInfo()
{
    auto& ini = FSettings->Ini();
    // Every field comes from the edit texts and the device lists, not from the account list.
    ini.WriteString("ACCOUNT", "STUN", STUNEditText);
    ini.WriteString("ACCOUNT", "Server", ServerEditText);
    ini.WriteString("ACCOUNT", "Proxy", ProxyEditText);
    ini.WriteString("ACCOUNT", "User", UserEditText);
    FSettings->WritePassword("ACCOUNT", PasswordEditText, FUnopenedPassword);
    // Device names are stored exactly as shown, "Default" included, and SelectByName matches them
    // back on load.
    ini.WriteString("AUDIO", "In", FAudioFrm->waveInDevice->currentText().toStdString());
    ini.WriteString("AUDIO", "Out", FAudioFrm->waveOutDevice->currentText().toStdString());
    ini.WriteString("AUDIO", "Ring", FAudioFrm->waveRingDevice->currentText().toStdString());
}

void TMainForm::RegisterActionExecute()
{
    std::string s, u;
    if (!SelectedPair(s, u))
        return;
    auto& ini = FSettings->Ini();
    // Whether the pair is in use is decided by what the settings hold, not by the edit texts.
    const bool inUse = ini.ReadString("ACCOUNT", "Server", "") == s && ini.ReadString("ACCOUNT", "User", "") == u;
    // An account whose password could not be opened goes online only with a new one.
    if (inUse && !EnterLostPassword())
        return;
    // Switching accounts goes offline first, then takes the saved fields of the pair but keeps the
    // list's server and user; without a saved slot only server and user are known.
    if (!inUse) {
        const int32_t k = FSettings->FindSaved(s, u);
        OfflineMenuClick();
        TAccountInfo info{s, u, "", "", ""};
        if (k > 0) {
            info = FSettings->ReadSaved(k);
            info.Server = s;
            info.User = u;
        }
        SetEditTexts(info);
        // The switch is written before the password dialog, so it persists even when that dialog
        // is cancelled, in which case the phone stays offline.
        FSettings->WriteAccountInUse(info);
        if (!EnterLostPassword())
            return;
    }
    // Going online un-registers the account it replaces.
    OnlineMenuClick();
}

void TMainForm::AddActionExecute()
{
    TRegistrationForm form(FDialogs, this);
    if (!FDialogs->RunAccountDialog(form))
        return;
    const TAccountInfo info{form.ServerEdit->text().toStdString(), form.UserEdit->text().toStdString(),
                            form.PasswordEdit->text().toStdString(), form.STUNEdit->text().toStdString(),
                            form.ProxyEdit->text().toStdString()};
    // A pair that is already listed is ignored without a message.
    if (ListHasPair(info.Server, info.User))
        return;
    // The names of accounts that RewriteSaved reports back are shown to the user.
    ReportLostPasswords(FSettings->RewriteSaved(info.Server, info.User, info));
    FAccountsFrm->AccountList->addTopLevelItem(NewItem(info.Server, info.User));
}

void TMainForm::EditActionExecute()
{
    std::string s, u;
    if (!SelectedPair(s, u))
        return;
    TRegistrationForm form(FDialogs, this);
    form.ServerEdit->setText(QString::fromStdString(s));
    form.UserEdit->setText(QString::fromStdString(u));
    auto fill = [&form](const TAccountInfo& From) {
        form.PasswordEdit->setText(QString::fromStdString(From.Password));
        form.STUNEdit->setText(QString::fromStdString(From.STUN));
        form.ProxyEdit->setText(QString::fromStdString(From.Proxy));
    };
    auto& ini = FSettings->Ini();
    const bool inUse = ini.ReadString("ACCOUNT", "Server", "") == s && ini.ReadString("ACCOUNT", "User", "") == u;
    // The second fill overwrites the first, so a saved slot wins over the account in use, and its
    // Unopened is carried into the new info.
    TAccountInfo stored;
    if (inUse)
        fill(stored = FSettings->ReadAccountInUse());
    const int32_t k = FSettings->FindSaved(s, u);
    if (k > 0)
        fill(stored = FSettings->ReadSaved(k));
    if (!FDialogs->RunAccountDialog(form))
        return;
    // A password left empty keeps one that this user's key cannot open.
    const TAccountInfo info{form.ServerEdit->text().toStdString(),   form.UserEdit->text().toStdString(),
                            form.PasswordEdit->text().toStdString(), form.STUNEdit->text().toStdString(),
                            form.ProxyEdit->text().toStdString(),    stored.Unopened};
    // Only the account in use goes offline and takes the new texts; nothing here brings it back
    // online.
    if (inUse) {
        OfflineMenuClick();
        SetEditTexts(info);
        FSettings->WriteAccountInUse(info);
    }
    if (k > 0)
        FSettings->WriteSaved(k, info);
    // The selected row is renamed to the edited pair.
    if (auto items = FAccountsFrm->AccountList->selectedItems(); !items.isEmpty()) {
        items.first()->setText(0, QString::fromStdString(info.Server));
        items.first()->setText(1, QString::fromStdString(info.User));
    }
}

void TMainForm::RemoveActionExecute()
{
    std::string s, u;
    if (!SelectedPair(s, u))
        return;
    const QString question =
        QString("Do you want to remove account %1@%2 ?").arg(QString::fromStdString(u), QString::fromStdString(s));
    if (!FDialogs->Confirm(this, "Confirm", question))
        return;
    // Unlike Register and Edit, this compares the edit texts rather than the settings.
    const bool inUse = ServerEditText == s && UserEditText == u;
    if (inUse)
        OfflineMenuClick();
    // RewriteSaved with no info is asked only when saved accounts exist.
    if (FSettings->SavedCount() > 0)
        ReportLostPasswords(FSettings->RewriteSaved(s, u, std::nullopt));
    auto* list = FAccountsFrm->AccountList;
    // Deleting the item also removes it from the tree.
    delete list->selectedItems().first();
    if (inUse)
        SetEditTexts({});
    // When rows remain, the first one becomes selected and becomes the account in use.
    if (list->topLevelItemCount() == 0)
        return;
    QTreeWidgetItem* first = list->topLevelItem(0);
    list->setCurrentItem(first);
    first->setSelected(true);
    // When the first row has no saved slot, the current texts are written as the account in use;
    // they are empty if the removed account was the one in use.
    const int32_t k = FSettings->FindSaved(first->text(0).toStdString(), first->text(1).toStdString());
    if (k > 0)
        SetEditTexts(FSettings->ReadSaved(k));
    FSettings->WriteAccountInUse(EditTexts());
    // The phone goes online only with a server and a password it can use.
    if (!ServerEditText.empty() && EnterLostPassword())
        OnlineMenuClick();
}

}  // namespace quorel
