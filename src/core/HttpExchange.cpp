#include "core/HttpExchange.h"

#include "core/NetworkReplyPtr.h"
#include "core/UrlError.h"

#include <QFutureWatcher>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace tolvane {

QCoro::Task<HttpResponse> sendHttpRequest(QNetworkAccessManager& manager, QNetworkRequest request,
                                          QByteArray method, QByteArray body, HttpTimeouts timeouts,
                                          CancellationToken cancellation)
{
    if (cancellation.isCancelled())
        throw UrlError(UrlError::cancelled);
    // Our own timers decide about timeouts so that they can be told apart from other aborts.
    request.setTransferTimeout(0);
    NetworkReplyPtr reply(manager.sendCustomRequest(request, method, body));

    bool timedOut = false;
    QTimer inactivity;
    inactivity.setSingleShot(true);
    inactivity.setInterval(timeouts.inactivity);
    QTimer total;
    total.setSingleShot(true);
    total.setInterval(timeouts.total);
    QNetworkReply* raw = reply.get();
    auto expire = [raw, &timedOut] {
        timedOut = true;
        raw->abort();
    };
    QObject::connect(&inactivity, &QTimer::timeout, raw, expire);
    QObject::connect(&total, &QTimer::timeout, raw, expire);
    auto restartInactivity = [&inactivity] { inactivity.start(); };
    QObject::connect(raw, &QNetworkReply::uploadProgress, raw, restartInactivity);
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, restartInactivity);
    inactivity.start();
    total.start();

    // The token's future finishes only when it is cancelled (this frame keeps the token alive).
    bool cancelled = false;
    QFutureWatcher<void> cancelWatch;
    if (cancellation.canBeCancelled()) {
        QObject::connect(&cancelWatch, &QFutureWatcher<void>::finished, raw, [raw, &cancelled] {
            cancelled = true;
            raw->abort();
        });
        cancelWatch.setFuture(cancellation.whenCancelled());
    }

    if (!raw->isFinished())
        co_await qCoro(raw).waitForFinished();
    inactivity.stop();
    total.stop();

    if (timedOut)
        throw UrlError(UrlError::timedOut);
    if (cancelled)
        throw UrlError(UrlError::cancelled);
    const QNetworkReply::NetworkError error = raw->error();
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error != QNetworkReply::NoError && (isTransportError(error) || !status.isValid()))
        throw UrlError(urlErrorCode(error));

    HttpResponse response;
    if (status.isValid())
        response.status = status.toInt();
    response.body = raw->readAll();
    co_return response;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace tolvane
