/*
 * Keeps idle TLS sockets, grouped by a key made of host, port and proxy, so that later uploads can
 * reuse them. It also answers proxy and cookie-jar questions for the network access manager that
 * is its parent. put() takes ownership of a socket and arms a single-shot timer, a child of that
 * socket, whose handlers drop the socket on time-out, incoming bytes, disconnect or error. take()
 * hands the newest matching socket back to the caller if it still looks usable. A generation
 * counter, raised by closeIdle(), makes put() refuse sockets opened before. A process-wide list of
 * live pools lets a post routine close their sockets before the application object goes.
 */
#include "network/HttpConnectionPool.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace tarnvale::core::network {

namespace {

// Closes a socket no request uses any more. From inside one of the socket's own signals it
// must not be deleted at once.
void discardSocket(QSslSocket* socket, bool later) {
    // Disconnecting first means abort() can no longer reach any handler, including the pool's own
    // drop lambda, while the socket is being closed.
    socket->disconnect();
    socket->abort();
    socket->setParent(nullptr);
    if (later) {
        socket->deleteLater();
    } else {
        delete socket;
    }
}

// Pools alive now, so that their sockets close before the application object goes.
QList<QPointer<HttpConnectionPool>>& livePools() {
    // Allocated once and never freed, so the list still exists when the post routine runs at
    // shutdown, whatever the order of static destruction.
    static auto* pools = new QList<QPointer<HttpConnectionPool>>();
    return *pools;
}

void closeAllPools() {
    // The loop walks a copy because each deleted pool removes itself from the live list in its
    // destructor. Pools already gone appear as null pointers, and deleting null does nothing.
    const QList<QPointer<HttpConnectionPool>> pools = livePools();
    for (const QPointer<HttpConnectionPool>& pool : pools) {
        delete pool.data();  // closes its sockets at once
    }
}

}  // namespace

HttpConnectionPool::HttpConnectionPool(QObject* parent) : QObject(parent) {
    // This is null when the parent is not a network access manager. In that case proxyFor() uses
    // the application's proxy and cookieJar() gives nullptr.
    manager_ = qobject_cast<QNetworkAccessManager*>(parent);
    // The post routine is added only once per process, by the first pool constructed.
    static bool registered = false;
    if (!registered) {
        registered = true;
        qAddPostRoutine(closeAllPools);
    }
    livePools().append(this);
}

HttpConnectionPool::~HttpConnectionPool() {
    // This also sweeps out entries whose QPointer has become null.
    livePools().removeAll(this);
    livePools().removeAll(nullptr);
    // The list is moved out before any socket is closed, so idle_ is empty while the sockets go.
    // Deletion is immediate here rather than deferred.
    const QList<IdleConnection> idle = std::move(idle_);
    idle_.clear();
    for (const IdleConnection& connection : idle) {
        discardSocket(connection.socket, false);
    }
}

HttpConnectionPool* HttpConnectionPool::of(QNetworkAccessManager* manager) {
    if (!manager) {
        return nullptr;
    }
    // Only direct children are searched. The first call for a manager creates a pool whose parent
    // is that manager.
    auto* pool = manager->findChild<HttpConnectionPool*>(QString(), Qt::FindDirectChildrenOnly);
    return pool ? pool : new HttpConnectionPool(manager);
}

QNetworkProxy HttpConnectionPool::proxyFor(const QUrl& url) const {
    QList<QNetworkProxy> proxies;
    const QNetworkProxyQuery query(url);
    // The manager's factory comes first, then a proxy set explicitly on the manager, then the
    // application-wide factory. DefaultProxy on the manager counts as no proxy set.
    if (manager_ && manager_->proxyFactory()) {
        proxies = manager_->proxyFactory()->queryProxy(query);
    } else if (manager_ && manager_->proxy().type() != QNetworkProxy::DefaultProxy) {
        proxies << manager_->proxy();
    } else {
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    }
    // The first usable entry wins. For example, a list of [caching proxy, HTTP proxy] gives the
    // HTTP proxy. If no entry fits, the connection goes direct.
    for (const QNetworkProxy& proxy : std::as_const(proxies)) {
        switch (proxy.type()) {
            case QNetworkProxy::NoProxy:
            case QNetworkProxy::HttpProxy:
            case QNetworkProxy::Socks5Proxy:
                return proxy;
            default:
                break;  // a caching proxy can't carry a TLS connection
        }
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

QNetworkCookieJar* HttpConnectionPool::cookieJar() const {
    return manager_ ? manager_->cookieJar() : nullptr;
}

QString HttpConnectionPool::keyFor(const QString& host, quint16 port, const QNetworkProxy& proxy) {
    // Host names are lower-cased so that differences in case share connections. For example, host
    // "Api.Test" on port 443 with no proxy gives "api.test:443". The proxy's type, host, port and
    // user are appended, so connections through different proxies or users never mix.
    QString key = host.toLower() + QLatin1Char(':') + QString::number(port);
    if (proxy.type() != QNetworkProxy::NoProxy) {
        key += QStringLiteral(" via %1 %2:%3 %4")
                   .arg(int(proxy.type()))
                   .arg(proxy.hostName().toLower())
                   .arg(proxy.port())
                   .arg(proxy.user());
    }
    return key;
}

QSslSocket* HttpConnectionPool::take(const QString& key) {
    // The search runs from the end, so the most recently kept connection is tried first. A stale
    // match found on the way is closed, and the search goes on.
    for (int i = int(idle_.size()) - 1; i >= 0; --i) {
        if (idle_[i].key != key) {
            continue;
        }
        const IdleConnection connection = idle_.takeAt(i);
        // Ends the pool's handlers too.
        delete connection.timer;
        QSslSocket* socket = connection.socket;
        socket->setParent(nullptr);
        // A socket that has closed, is not encrypted, or holds unread bytes (which would be taken
        // for the next answer) is thrown away instead of being returned.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->isEncrypted() &&
            socket->bytesAvailable() == 0) {
            return socket;
        }
        discardSocket(socket, true);
    }
    return nullptr;
}

void HttpConnectionPool::put(const QString& key, QSslSocket* socket, quint64 generation) {
    // A socket opened under an older generation, before the last closeIdle(), is never kept.
    if (generation != generation_) {
        discardSocket(socket, true);
        return;
    }
    // The timer is the context of every handler below, so deleting it in take() removes them all
    // together.
    socket->setParent(this);
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    timer->setInterval(IDLE_TIMEOUT_MS);
    // Any sign of life on an idle connection (the server closing it, stray bytes) ends it.
    const auto end = [this, socket]() { drop(socket); };
    connect(timer, &QTimer::timeout, timer, end);
    connect(socket, &QSslSocket::readyRead, timer, end);
    connect(socket, &QSslSocket::disconnected, timer, end);
    connect(socket, &QSslSocket::errorOccurred, timer, end);
    timer->start();
    idle_.append({key, socket, timer});

    // Counting happens after appending. With MAX_IDLE_PER_HOST at 4, a fifth idle socket for the
    // key drops the first match in idle_, which is the oldest because put() always appends.
    int same_key = 0;
    for (const IdleConnection& connection : std::as_const(idle_)) {
        same_key += connection.key == key ? 1 : 0;
    }
    if (same_key > MAX_IDLE_PER_HOST) {
        // The oldest one goes.
        for (const IdleConnection& connection : std::as_const(idle_)) {
            if (connection.key == key) {
                drop(connection.socket);
                break;
            }
        }
    }
}

void HttpConnectionPool::drop(QSslSocket* socket) {
    // Nothing happens if the socket is no longer idle here, for instance after take() has already
    // removed it.
    for (int i = 0; i < idle_.size(); ++i) {
        if (idle_[i].socket == socket) {
            idle_.removeAt(i);
            discardSocket(socket, true);
            return;
        }
    }
}

void HttpConnectionPool::closeIdle() {
    // Raising the generation also makes put() reject sockets that are in use now, because they
    // were opened under the old value.
    ++generation_;
    const QList<IdleConnection> idle = std::move(idle_);
    idle_.clear();
    for (const IdleConnection& connection : idle) {
        discardSocket(connection.socket, true);
    }
}

}  // namespace tarnvale::core::network
