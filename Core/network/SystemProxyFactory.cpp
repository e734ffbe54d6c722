#include "network/SystemProxyFactory.h"

#include <QNetworkAccessManager>

namespace tarnvale::core::network {

QList<QNetworkProxy> SystemProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
    if (proxies.isEmpty()) {
        proxies << QNetworkProxy(QNetworkProxy::NoProxy);
    }
    return proxies;
}

void SystemProxyFactory::installOn(QNetworkAccessManager* manager) {
    // Other sockets of the process follow the system's settings too.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    if (manager && !dynamic_cast<SystemProxyFactory*>(manager->proxyFactory())) {
        manager->setProxyFactory(new SystemProxyFactory());
    }
}

}  // namespace tarnvale::core::network
