#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkCookieJar;
class QSslSocket;
class QTimer;
class QUrl;

namespace tarnvale::core::network {

// The kept-open TLS connections of the upload connections that go out beside a network
// access manager, and what they share with it: its proxy settings and its cookie jar.
//
// Each network access manager has one pool, its child (of()). A connection is kept after a
// complete answer and handed to the next request to the same host and port through the same
// proxy; idle ones are closed after IDLE_TIMEOUT_MS, when the peer closes them or sends
// anything, and when closeIdle() is called (e.g. after the trust in certificates changed:
// connections opened before are not taken back either). Used from its own thread only.
class HttpConnectionPool : public QObject {
    Q_OBJECT

public:
    static const int IDLE_TIMEOUT_MS = 30000;
    static const int MAX_IDLE_PER_HOST = 4;

    // A pool without a network access manager: no cookies, the application's proxy.
    explicit HttpConnectionPool(QObject* parent = nullptr);
    ~HttpConnectionPool() override;

    // The pool of that manager, created as its child on first use.
    static HttpConnectionPool* of(QNetworkAccessManager* manager);

    // The proxy a connection to `url` goes through, as the manager would choose it (its
    // proxy factory, else its proxy, else the application's): no proxy, an HTTP proxy
    // (reached with CONNECT) or a SOCKS 5 proxy.
    QNetworkProxy proxyFor(const QUrl& url) const;
    QNetworkCookieJar* cookieJar() const;

    // A kept-open connection for this key that still looks usable, or nullptr. The caller
    // owns it.
    QSslSocket* take(const QString& key);
    // Keeps an idle connection (taking it over) unless it was opened before the last
    // closeIdle().
    void put(const QString& key, QSslSocket* socket, quint64 generation);
    int idleCount() const { return int(idle_.size()); }
    void closeIdle();
    // Raised by closeIdle(); connections remember the value they were opened under.
    quint64 generation() const { return generation_; }

    // The key of connections to that host and port through that proxy.
    static QString keyFor(const QString& host, quint16 port, const QNetworkProxy& proxy);

private:
    struct IdleConnection {
        QString key;
        QSslSocket* socket = nullptr;
        QTimer* timer = nullptr;  // child of the socket; also the context of the handlers
    };

    void drop(QSslSocket* socket);

    QPointer<QNetworkAccessManager> manager_;
    QList<IdleConnection> idle_;
    quint64 generation_ = 1;
};

}  // namespace tarnvale::core::network
