/*
 * Answers proxy queries from the system's settings and keeps each answer per destination for
 * ANSWER_LIFETIME_MS, guarded by a mutex. installOn gives a manager a new factory unless it
 * already has one of this kind.
 */
#include "network/SystemProxyFactory.h"

#include <QMutexLocker>
#include <QNetworkAccessManager>

namespace tarnvale::core::network {

QList<QNetworkProxy> SystemProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    // Scheme and host are lower-cased, so destinations that differ only in letter case share one
    // entry.
    const QString key = QString::number(int(query.queryType())) + QLatin1Char(' ') +
                        query.protocolTag().toLower() + QStringLiteral("://") +
                        query.peerHostName().toLower() + QLatin1Char(':') +
                        QString::number(query.peerPort());
    {
        QMutexLocker lock(&mutex_);
        const auto known = answers_.constFind(key);
        if (known != answers_.constEnd() && known->age.isValid() &&
            known->age.elapsed() < ANSWER_LIFETIME_MS) {
            return known->proxies;
        }
    }
    // The slow system lookup runs outside the lock. Two threads may both look up the same key, and
    // the later store wins.
    QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
    if (proxies.isEmpty()) {
        // An empty system answer becomes NoProxy, so the result always holds at least one entry.
        proxies << QNetworkProxy(QNetworkProxy::NoProxy);
    }
    QMutexLocker lock(&mutex_);
    // Clearing everything past 64 entries keeps the cache bounded; answers are simply fetched
    // again afterwards.
    if (answers_.size() > 64) {
        answers_.clear();  // a bound for a process that talks to many hosts
    }
    Answer& answer = answers_[key];
    answer.proxies = proxies;
    answer.age.start();
    return proxies;
}

void SystemProxyFactory::installOn(QNetworkAccessManager* manager) {
    // Other sockets of the process follow the system's settings too.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    // The type check lets repeated calls keep the installed factory and its cached answers; the
    // manager takes ownership of a new factory.
    if (manager && !dynamic_cast<SystemProxyFactory*>(manager->proxyFactory())) {
        manager->setProxyFactory(new SystemProxyFactory());
    }
}

}  // namespace tarnvale::core::network
