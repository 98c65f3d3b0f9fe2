#pragma once

#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <utility>

namespace tolvane::test {

// A model repository on 127.0.0.1 that serves one file, honours byte ranges, and can be
// told to answer 404 or to drop the connection part-way.
class ModelRepository : public QObject {
public:
    QByteArray file;
    int dropAfterBytes = -1; // for the next request only
    bool notFound = false;
    QList<QByteArray> rangeHeaders;

    ModelRepository()
    {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/models/ggml-test.bin").arg(server.serverPort())); }
    // The address pattern of the repository, "{file}" standing for the file name.
    QString urlTemplate() const { return QStringLiteral("http://127.0.0.1:%1/models/{file}").arg(server.serverPort()); }

private:
    void serve(QTcpSocket* socket)
    {
        QByteArray& request = pending[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        QByteArray range;
        for (const QByteArray& line : request.split('\n')) {
            if (line.toLower().startsWith("range:"))
                range = line.mid(6).trimmed();
        }
        rangeHeaders << range;
        if (notFound) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
            socket->disconnectFromHost();
            return;
        }
        qint64 start = 0;
        if (range.startsWith("bytes="))
            start = range.mid(6, range.indexOf('-') - 6).toLongLong();
        const QByteArray body = file.mid(start);
        QByteArray head = start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        socket->write(head);
        if (std::exchange(dropAfterBytes, -1) >= 0) {
            socket->write(body.left(file.size() / 3));
            socket->flush();
            socket->abort();
            return;
        }
        socket->write(body);
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> pending;
};

} // namespace tolvane::test
