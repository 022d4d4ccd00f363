// The three pages of the main window: the dial pad, the accounts and the audio devices.
// They hold widgets only; the main window owns the commands and their state.
#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <string>

#include "app/lines/phonedefaults.h"

class QAbstractButton;
class QAction;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;

namespace quorel {

// A button that shows its action's text and enabled state and triggers it when clicked.
void BindButton(QAbstractButton* Button, QAction* Action);

class TDialFrm : public QWidget {
public:
    explicit TDialFrm(QWidget* Parent = nullptr);

    QPlainTextEdit* LineMemo;
    QLineEdit* PhoneEdit;
    QPushButton* CallBtn;
    QPushButton* HangUpBtn;
    std::array<QPushButton*, 12> KeyBtns{};           // by tag: 0 to 9, 10 for "*", 11 for "#"
    std::array<QToolButton*, kLineCount> LineBtns{};  // SBtn1 to SBtn6, tags 1 to 6
    QPushButton* HoldBtn;
    QPushButton* TransferBtn;
    QLineEdit* TransferEdit;
    QPushButton* ConferenceBtn;
    QPushButton* RecordBtn;
};

class TAccountsFrm : public QWidget {
public:
    explicit TAccountsFrm(QWidget* Parent = nullptr);

    QTreeWidget* AccountList;  // columns "Domain" (the server) and "User name"
    QPushButton* RegisterBtn;
    QPushButton* AddBtn;
    QPushButton* EditBtn;
    QPushButton* RemoveBtn;
};

class TAudioFrm : public QWidget {
public:
    explicit TAudioFrm(QWidget* Parent = nullptr);

    QComboBox* waveInDevice;
    QComboBox* waveOutDevice;
    QComboBox* waveRingDevice;
};

// The key text of a dial pad tag: "0" to "9", "*" or "#".
std::string KeyText(int32_t Tag);

}  // namespace quorel
