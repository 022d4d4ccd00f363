// The window's pictures, drawn at start rather than shipped: the status image list (0
// offline, 1 online, 2 line idle, 3 line lit), the page buttons' icons and the program's icon.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace quorel {

enum TStatusImage { siOffline = 0, siOnline = 1, siLineIdle = 2, siLineLit = 3 };

// 16 by 16 device-independent pixels, sharp at the screen's scale.
QPixmap StatusImage(TStatusImage Index, qreal Scale = 1.0);

enum TPageIcon { piDialPad, piAccounts, piAudio, piAbout, piMicrophone, piSpeaker, piRing };
QIcon PageIcon(TPageIcon Which);

QIcon AppIcon();

}  // namespace quorel
