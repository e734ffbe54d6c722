#pragma once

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
class SystemProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

    // Makes the manager use the system's proxy settings (once; later calls change nothing).
    static void installOn(QNetworkAccessManager* manager);
};

}  // namespace tarnvale::core::network
