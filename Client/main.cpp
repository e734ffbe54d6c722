#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "ApplicationTrayIcon.h"
#include "CtxMenuNamedPipe.h"
#include "utils/ApplicationDirectory.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"

using tarnvale::core::utils::ApplicationDirectory;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Logger;
using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;

namespace {

const char* const kExecutableName = "TarnvaleDirectbeta";
const char* const kTitle = "Tarnvale Direct beta";

// Scripted and headless runs can have start-up notices dismiss themselves.
void dismissAfterTimeoutIfAsked(QMessageBox* box) {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TARNVALE_DISMISS_NOTICES_MS", &ok);
    if (ok && ms >= 0) {
        QTimer::singleShot(ms, box, &QMessageBox::accept);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // The images live in the client library's resources.
    Q_INIT_RESOURCE(tarnvale);

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tarnvale"));
    QApplication::setApplicationName(QStringLiteral("Tarnvale Direct"));
    QApplication::setApplicationVersion(QStringLiteral(TARNVALE_VERSION_STRING));
    QApplication::setQuitOnLastWindowClosed(false);

    // This process counts itself, so more than one means another copy runs. The refused copy
    // reads and writes nothing.
    if (Singleton<Utils>::getInstance()->getProcessCountByName(QLatin1String(kExecutableName)) >
        1) {
        // First ask the running copy to show its window; when it can't be reached, the box
        // below is all the user gets.
        CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::SHOW_WINDOW, QStringList());
        QMessageBox box(QMessageBox::Critical, QLatin1String(kTitle),
                        QStringLiteral("Application is already running"), QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::NoButton);
        dismissAfterTimeoutIfAsked(&box);
        box.exec();
        QCoreApplication::quit();
        return 0;
    }

    const QString data_dir =
        ApplicationDirectory::dataDirectoryFor(QCoreApplication::applicationDirPath());
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(data_dir);
    Singleton<Logger>::getInstance()->setLogFileDir(data_dir);

    // The tray icon creates the main window and starts its sign-in; both live until the
    // event loop ends.
    tarnvale::ui::ApplicationTrayIcon tray_icon(nullptr);
    tray_icon.show();

    return application.exec();
}
