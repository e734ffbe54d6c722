#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QNetworkProxyFactory>

class QNetworkAccessManager;

namespace tarnvale::core::network {

// The system's proxy settings for every request of a network access manager, chunk uploads
// included: on Linux the https_proxy, http_proxy, all_proxy and no_proxy variables (and the
// desktop's settings where the system library reads them).
//
// Unlike Qt's application-wide lookup, addresses on this machine are not exempt on their own:
// like other programs that read these variables, the client leaves out only what no_proxy
// names.
//
// The system's answer for a destination (scheme, host and port) is kept for
// ANSWER_LIFETIME_MS: the system library answers on a thread of its own while the asking
// thread (the GUI thread) waits, and a large upload asks once per chunk. A change of the
// settings is followed within that time.
class SystemProxyFactory : public QNetworkProxyFactory {
public:
    static constexpr qint64 ANSWER_LIFETIME_MS = 10000;

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

    // Makes the manager use the system's proxy settings (once; later calls change nothing).
    static void installOn(QNetworkAccessManager* manager);

private:
    struct Answer {
        QList<QNetworkProxy> proxies;
        QElapsedTimer age;
    };

    QMutex mutex_;  // the manager may ask from more than one thread
    QHash<QString, Answer> answers_;
};

}  // namespace tarnvale::core::network
