/*
 * Builds the widgets of the main window's three pages and ties push buttons to actions. BindButton
 * copies an action's enabled state and text onto a button, first at once and then on each change
 * of the action, and passes the button's clicks to the action. That way the window keeps its
 * commands in actions while the pages hold only widgets. TDialFrm lays out a read-only line
 * display, the number field, Call and Hang Up, a key grid, the line buttons with Hold under them,
 * and rows for transfer, conference and recording. TAccountsFrm holds a two-column account list
 * with four buttons, and TAudioFrm holds three device combo boxes. Key and line buttons carry a
 * "tag" property that the window reads back to learn which one was pressed.
 */
#include "app/phone/frames.h"

#include <QAction>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/phone/images.h"

namespace quorel {

void BindButton(QAbstractButton* Button, QAction* Action)
{
    // The enabled state is copied each time. The text is copied only when the action has one and
    // it differs, so an action without text leaves the button's own caption.
    auto sync = [Button, Action] {
        Button->setEnabled(Action->isEnabled());
        if (!Action->text().isEmpty() && Button->text() != Action->text())
            Button->setText(Action->text());
    };
    // Run once so the button matches the action before the action's first change signal.
    sync();
    // The button is the connection's context, so the connection ends when the button is deleted.
    QObject::connect(Action, &QAction::changed, Button, sync);
    QObject::connect(Button, &QAbstractButton::clicked, Action, [Action] { Action->trigger(); });
}

std::string KeyText(int32_t Tag)
{
    // Digits map to their character, for example tag 7 gives '0' + 7, which is "7".
    if (Tag >= 0 && Tag <= 9)
        return std::string(1, char('0' + Tag));
    // Any tag outside 0 to 10 gives "#": that is 11, and also negative or larger values.
    return Tag == 10 ? "*" : "#";
}

TDialFrm::TDialFrm(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("TDialFrm1");
    LineMemo = new QPlainTextEdit(this);
    LineMemo->setObjectName("LineMemo");
    LineMemo->setReadOnly(true);
    LineMemo->setFocusPolicy(Qt::NoFocus);
    LineMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Three lines of the field's font plus 12 pixels. With the scroll bar off, text beyond three
    // lines has no bar to reach it.
    LineMemo->setFixedHeight(QFontMetrics(LineMemo->font()).lineSpacing() * 3 + 12);
    PhoneEdit = new QLineEdit(this);
    PhoneEdit->setObjectName("PhoneEdit");
    PhoneEdit->setPlaceholderText("Number or sip: address");
    CallBtn = new QPushButton("Call", this);
    CallBtn->setObjectName("CallBtn");
    HangUpBtn = new QPushButton("Hang Up", this);
    HangUpBtn->setObjectName("HangUpBtn");

    auto* keys = new QGridLayout;
    keys->setSpacing(4);
    // Laid out 1 2 3 / 4 5 6 / 7 8 9 / * 0 #.
    const int order[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11};
    for (int i = 0; i < 12; ++i) {
        const int tag = order[i];
        auto* key = new QPushButton(QString::fromStdString(KeyText(tag)), this);
        // Star and hash are named KeyBtnStar and KeyBtnHash; digits are named KeyBtn0 to KeyBtn9.
        const char* suffix = tag == 10 ? "Star" : tag == 11 ? "Hash" : nullptr;
        key->setObjectName(suffix ? QString("KeyBtn") + suffix : QString("KeyBtn%1").arg(tag));
        // The window reads this property to send the click to KeyBtnClick with the right tag.
        key->setProperty("tag", tag);
        // Without focus, a clicked key leaves the keyboard focus where it was, for example in the
        // number field.
        key->setFocusPolicy(Qt::NoFocus);
        key->setMinimumSize(44, 34);
        QFont f = key->font();
        f.setPointSizeF(f.pointSizeF() * 1.3);
        f.setBold(true);
        key->setFont(f);
        // KeyBtns is indexed by tag, not by grid position: "*", made at i = 9, lands in
        // KeyBtns[10].
        KeyBtns[size_t(tag)] = key;
        // Row and column come from i: i = 10 gives row 3, column 1.
        keys->addWidget(key, i / 3, i % 3);
    }

    auto* lines = new QGridLayout;
    lines->setSpacing(4);
    for (int i = 0; i < kLineCount; ++i) {
        auto* line = new QToolButton(this);
        line->setObjectName(QString("SBtn%1").arg(i + 1));
        line->setText(QString::number(i + 1));
        // Tags start at 1 to match line numbers, so LineBtns[i] carries tag i + 1.
        line->setProperty("tag", i + 1);
        line->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        line->setIcon(QIcon(StatusImage(siLineIdle)));
        line->setCheckable(true);
        // Checkable and auto-exclusive, the line buttons act like radio buttons: checking one
        // unchecks the others under the same parent.
        line->setAutoExclusive(true);
        line->setFocusPolicy(Qt::NoFocus);
        line->setMinimumSize(52, 34);
        LineBtns[size_t(i)] = line;
        // Two buttons a row: i = 0 to 5 fill rows 0 to 2, and Hold goes to row 3, spanning both
        // columns.
        lines->addWidget(line, i / 2, i % 2);
    }
    HoldBtn = new QPushButton("Hold", this);
    HoldBtn->setObjectName("HoldBtn");
    lines->addWidget(HoldBtn, 3, 0, 1, 2);

    TransferBtn = new QPushButton("Transfer Call", this);
    TransferBtn->setObjectName("TransferBtn");
    TransferEdit = new QLineEdit(this);
    TransferEdit->setObjectName("TransferEdit");
    TransferEdit->setPlaceholderText("Transfer to");
    ConferenceBtn = new QPushButton("Conference", this);
    ConferenceBtn->setObjectName("ConferenceBtn");
    RecordBtn = new QPushButton("Record", this);
    RecordBtn->setObjectName("RecordBtn");

    auto* callRow = new QHBoxLayout;
    callRow->addWidget(CallBtn);
    callRow->addWidget(HangUpBtn);
    auto* pad = new QHBoxLayout;
    // Stretch factors 3 and 2 give the key grid three fifths of the spare width and the line
    // buttons two fifths.
    pad->addLayout(keys, 3);
    pad->addSpacing(8);
    pad->addLayout(lines, 2);
    auto* transferRow = new QHBoxLayout;
    transferRow->addWidget(TransferBtn);
    transferRow->addWidget(TransferEdit);
    auto* lastRow = new QHBoxLayout;
    lastRow->addWidget(ConferenceBtn);
    lastRow->addWidget(RecordBtn);

    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(6, 6, 6, 6);
    all->addWidget(LineMemo);
    all->addWidget(PhoneEdit);
    all->addLayout(callRow);
    all->addLayout(pad);
    all->addLayout(transferRow);
    all->addLayout(lastRow);
    // The trailing stretch keeps the rows packed at the top when the page is taller than they
    // need.
    all->addStretch();
}

TAccountsFrm::TAccountsFrm(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("TAccountsFrm1");
    AccountList = new QTreeWidget(this);
    AccountList->setObjectName("AccountList");
    AccountList->setColumnCount(2);
    AccountList->setHeaderLabels({"Domain", "User name"});
    AccountList->setRootIsDecorated(false);
    AccountList->setSelectionBehavior(QAbstractItemView::SelectRows);
    AccountList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Single row selection with no in-place editing: accounts change only through the buttons.
    AccountList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    AccountList->header()->setStretchLastSection(true);
    // The first column is set to 170 pixels; the last one takes the rest of the width.
    AccountList->setColumnWidth(0, 170);

    // Creates a named push button owned by the frame.
    auto button = [this](const char* Name, const char* Text) {
        auto* b = new QPushButton(Text, this);
        b->setObjectName(Name);
        return b;
    };
    RegisterBtn = button("RegisterBtn", "Select");
    // Only the Select button is drawn in bold.
    QFont bold = RegisterBtn->font();
    bold.setBold(true);
    RegisterBtn->setFont(bold);
    AddBtn = button("AddBtn", "Add...");
    EditBtn = button("EditBtn", "Edit...");
    RemoveBtn = button("RemoveBtn", "Remove");

    auto* buttons = new QHBoxLayout;
    for (auto* b : {RegisterBtn, AddBtn, EditBtn, RemoveBtn})
        buttons->addWidget(b);
    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(6, 6, 6, 6);
    all->addWidget(AccountList);
    all->addLayout(buttons);
}

TAudioFrm::TAudioFrm(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("TAudioFrm1");
    auto heading = [this](const char* Text) {
        auto* l = new QLabel(Text, this);
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
        return l;
    };
    // Makes one row of icon and combo box and stores the new combo box through the List reference,
    // so each call also sets the member passed in.
    auto row = [this](QVBoxLayout* Into, TPageIcon Icon, const char* Name, QComboBox*& List) {
        auto* line = new QHBoxLayout;
        auto* icon = new QLabel(this);
        icon->setPixmap(PageIcon(Icon).pixmap(24, 24));
        List = new QComboBox(this);
        List->setObjectName(Name);
        List->setMinimumContentsLength(24);
        // The width follows 24 characters plus the icon instead of the longest device name in the
        // list.
        List->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        line->addWidget(icon);
        // Stretch 1 gives the combo box all the row's width left over after the icon.
        line->addWidget(List, 1);
        Into->addLayout(line);
    };
    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(6, 6, 6, 6);
    all->addWidget(heading("Call Settings"));
    row(all, piMicrophone, "waveInDevice", waveInDevice);
    row(all, piSpeaker, "waveOutDevice", waveOutDevice);
    all->addSpacing(12);
    all->addWidget(heading("Ring settings"));
    row(all, piRing, "waveRingDevice", waveRingDevice);
    all->addStretch();
}

}  // namespace quorel
