#include <QApplication>

#include "ConfiguratorSession.h"
#include "utils/ApplicationDirectory.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::configurator::ConfiguratorSession;
using tarnvale::core::utils::ApplicationDirectory;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;

// Signs the user in and writes the client's configuration beside the client. Exit code 0
// when the client is configured, 1 when the user cancelled.
int main(int argc, char* argv[]) {
    Q_INIT_RESOURCE(tarnvale);

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tarnvale"));
    QApplication::setApplicationName(QStringLiteral("Tarnvale Direct"));

    // The same file the client uses. The log stays the client's: it is emptied at every
    // start of the client, and the configurator runs while the client waits for it.
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(
        ApplicationDirectory::dataDirectoryFor(QCoreApplication::applicationDirPath()));

    ConfiguratorSession session;
    QObject::connect(&session, &ConfiguratorSession::finished, &application,
                     [](int exit_code) { QCoreApplication::exit(exit_code); });
    session.start();
    return application.exec();
}
