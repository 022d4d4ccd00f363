#include "app/phone/instancelink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

namespace quorel {
namespace {

// Between two tries to reach a phone that is starting.
constexpr unsigned long kHandOverPauseMs = 100;

}  // namespace

TInstanceLink::TInstanceLink(QString AName) : FName(std::move(AName))
{
    // Only the user may hand the phone an address to call.
    FServer.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&FServer, &QLocalServer::newConnection, &FServer, [this] { Accept(); });
}

TInstanceLink::~TInstanceLink()
{
    if (FLockFd >= 0)
        close(FLockFd);
}

QString TInstanceLink::NameFor(const QString& SettingsFile)
{
    // A phone started on another settings file is another phone, with its own socket.
    const QByteArray path = QFileInfo(SettingsFile).absoluteFilePath().toUtf8();
    const QString tag =
        QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(16));
    const QString name = QString("quorel-phone-%1-%2").arg(getuid()).arg(tag);
    // The runtime folder belongs to the user alone; the shared temporary folder does not.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? name : QDir(runtime).filePath(name);
}

bool TInstanceLink::Forward(const QString& Address, int TimeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(FName);
    if (!socket.waitForConnected(TimeoutMs))
        return false;
    QByteArray line = Address.toUtf8();
    line.replace('\n', ' ');
    socket.write(line + '\n');
    if (!socket.waitForBytesWritten(TimeoutMs))
        return false;
    // The running phone answers once it has the address.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(TimeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

bool TInstanceLink::HandOver(const QString& Address, int TimeoutMs) const
{
    // Only the connection is tried again: an address that reached the phone is never sent twice.
    const QDeadlineTimer deadline(TimeoutMs);
    for (;;) {
        QLocalSocket probe;
        probe.connectToServer(FName);
        if (probe.waitForConnected(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
            probe.abort();
            return Forward(Address);
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kHandOverPauseMs);
    }
}

bool TInstanceLink::Lock()
{
    if (FLockFd >= 0)
        return true;
    // The file stays: removing it would let a later start lock a new one beside a phone that
    // still holds the old.
    const QString file = QDir::isAbsolutePath(FName) ? FName + ".lock" : QDir::temp().filePath(FName + ".lock");
    FLockFd = open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FLockFd < 0)
        return true;  // no lock to be had here: the socket alone decides, as below
    if (flock(FLockFd, LOCK_EX | LOCK_NB) == 0)
        return true;
    close(FLockFd);
    FLockFd = -1;
    return false;
}

bool TInstanceLink::Listen()
{
    FHeldElsewhere = !Lock();
    if (FHeldElsewhere)
        return false;
    // Asked first: listening with access options puts the new socket in place of any old one.
    QLocalSocket probe;
    probe.connectToServer(FName);
    if (probe.waitForConnected(1000)) {
        FHeldElsewhere = true;
        return false;
    }
    if (FServer.listen(FName))
        return true;
    if (FServer.serverError() != QAbstractSocket::AddressInUseError)
        return false;
    // Left behind by a phone that ended without removing it.
    QLocalServer::removeServer(FName);
    return FServer.listen(FName);
}

void TInstanceLink::Accept()
{
    while (QLocalSocket* socket = FServer.nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequest) {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            const QByteArray line = socket->readLine(kMaxRequest + 1);
            if (!line.endsWith('\n')) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            socket->write("ok\n");
            socket->disconnectFromServer();
            if (OnAddress)
                OnAddress(QString::fromUtf8(line.trimmed()));
        });
    }
}

}  // namespace quorel
