/*
 * Puts the client in the system tray. The constructor takes or builds the main window, centres it
 * on the primary screen, starts its sign-in and connects the window's exit, transfer and hide
 * signals to this icon. The tray menu shows the window, opens two pages of the site built by
 * webSiteUrl, or saves and quits; a single click on the icon also restores the window. Transfer
 * outcomes and the first hide to the tray show up as balloon messages. The icon deletes the window
 * and the menu it holds.
 */
#include "ApplicationTrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>

#include "utils/Configuration.h"
#include "utils/Singleton.h"
#include "views/MainWindow.h"

namespace tarnvale::ui {

using core::utils::Configuration;
using core::utils::Singleton;

const QString ApplicationTrayIcon::WEB_SITE_HOST_KEY = Configuration::WEB_SITE_HOST_KEY;
const QString ApplicationTrayIcon::TITLE = QStringLiteral("Tarnvale Direct beta");

namespace {
// Configuration key recording that the hide-to-tray notice was shown, so the notice appears once
// per configuration.
const char* const kCloseNoticeKey = "tray.close_notice_shown";
}

ApplicationTrayIcon::ApplicationTrayIcon(QObject* parent)
    : ApplicationTrayIcon(new MainWindow(), parent) {}

ApplicationTrayIcon::ApplicationTrayIcon(MainWindow* window, QObject* parent)
    : QSystemTrayIcon(parent), tray_menu_(new QMenu()) {
    setupIcon();
    // The window must be set before the menu exists, because the menu's actions call restoreWindow
    // and saveAllAndQuit, which read window_.
    setupWindow(window);
    populateTrayMenu();
    connect(this, &QSystemTrayIcon::activated, this,
            &ApplicationTrayIcon::handleIconActivatedEvent);
}

// Neither the window nor the menu has a QObject parent, so both are deleted here; the menu's
// actions go with it.
ApplicationTrayIcon::~ApplicationTrayIcon() {
    delete window_;
    delete tray_menu_;
}

QUrl ApplicationTrayIcon::webSiteUrl(const QString& path) {
    Configuration* configuration = Singleton<Configuration>::getInstance();
    QString host = configuration->getValueByKey(WEB_SITE_HOST_KEY).trimmed();
    if (host.isEmpty()) {
        // The API domain may carry a port for the HTTPS service; the web pages are on the
        // plain host.
        const QString domain = configuration->getValueByKey(Configuration::DOMAIN_KEY).trimmed();
        host = QUrl(QStringLiteral("https://") + domain).host();
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // With neither key set, the URL points at localhost.
    url.setHost(host.isEmpty() ? QStringLiteral("localhost") : host);
    url.setPath(path);
    return url;
}

QUrl ApplicationTrayIcon::accountSiteUrl(const QString& path) {
    return webSiteUrl(path);
}

void ApplicationTrayIcon::setupIcon() {
    setIcon(QIcon(QStringLiteral(":/icons/images/tarnvalelogo_icon.png")));
    setToolTip(TITLE);
}

void ApplicationTrayIcon::setupWindow(MainWindow* window) {
    window_ = window;
    // primaryScreen can be null, for instance with no screen attached; the window then keeps its
    // position. The screen's x and y offsets keep the centre right on multi-screen layouts.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->geometry();
        window_->move(desktop.x() + (desktop.width() - window_->width()) / 2,
                      desktop.y() + (desktop.height() - window_->height()) / 2);
    }
    window_->authenticateAndShow();
    connect(window_, &MainWindow::tryToExit, this, &ApplicationTrayIcon::saveAllAndQuit);
    connect(window_, &MainWindow::transferFinished, this,
            &ApplicationTrayIcon::handleTransferFinished);
    connect(window_, &MainWindow::transferFailed, this, &ApplicationTrayIcon::handleTransferFailed);
    connect(window_, &MainWindow::hiddenToTray, this, &ApplicationTrayIcon::handleHiddenToTray);
}

void ApplicationTrayIcon::populateTrayMenu() {
    show_window_action_ =
        new QAction(QStringLiteral("Show Tarnvale Direct beta client"), tray_menu_);
    QFont bold = show_window_action_->font();
    bold.setBold(true);
    show_window_action_->setFont(bold);
    connect(show_window_action_, &QAction::triggered, this, &ApplicationTrayIcon::restoreWindow);

    launch_web_site_action_ = new QAction(tr("Launch Tarnvale website"), tray_menu_);
    connect(launch_web_site_action_, &QAction::triggered, this,
            &ApplicationTrayIcon::openTarnvaleWebSite);

    get_more_space_action_ = new QAction(tr("Get more space"), tray_menu_);
    connect(get_more_space_action_, &QAction::triggered, this, &ApplicationTrayIcon::openPricing);

    quit_action_ = new QAction(QStringLiteral("Exit"), tray_menu_);
    connect(quit_action_, &QAction::triggered, this, &ApplicationTrayIcon::saveAllAndQuit);

    tray_menu_->addAction(show_window_action_);
    tray_menu_->addSeparator();
    tray_menu_->addAction(launch_web_site_action_);
    tray_menu_->addAction(get_more_space_action_);
    tray_menu_->addSeparator();
    tray_menu_->addAction(quit_action_);
    setContextMenu(tray_menu_);
}

void ApplicationTrayIcon::handleIconActivatedEvent(QSystemTrayIcon::ActivationReason reason) {
    // Only a single click restores the window; the context menu opens through setContextMenu, and
    // other activations are ignored.
    if (reason == QSystemTrayIcon::Trigger) {
        restoreWindow();
    }
}

void ApplicationTrayIcon::restoreWindow() {
    if (window_ == nullptr) {
        return;
    }
    // An unconfigured window is never shown; the user gets the not-configured error instead.
    // showNormal also undoes a minimise.
    if (window_->isConfigured()) {
        window_->showNormal();
        window_->raise();
        window_->activateWindow();
        return;
    }
    QMessageBox box(QMessageBox::Critical, TITLE, MainWindow::NOT_CONFIGURED_ERROR,
                    QMessageBox::Ok);
    box.exec();
}

void ApplicationTrayIcon::openUrl(const QUrl& url) {
    // Recorded before the browser is asked, whether or not opening succeeds, since the result of
    // openUrl is not checked.
    last_opened_url_ = url;
    QDesktopServices::openUrl(url);
}

void ApplicationTrayIcon::openTarnvaleWebSite() {
    openUrl(webSiteUrl(QStringLiteral("/")));
}

void ApplicationTrayIcon::openPricing() {
    openUrl(webSiteUrl(QStringLiteral("/pricingsignup.php")));
}

void ApplicationTrayIcon::saveAllAndQuit() {
    if (window_ != nullptr) {
        // The window saves its state before the event loop is told to quit.
        window_->saveStateAndExit();
    }
    QCoreApplication::quit();
}

void ApplicationTrayIcon::handleTransferFinished(const QString& title) {
    showMessage(TITLE, QStringLiteral("Transfer finished: %1").arg(title),
                QSystemTrayIcon::Information);
}

void ApplicationTrayIcon::handleTransferFailed(const QString& title, const QString& error) {
    showMessage(TITLE, QStringLiteral("Transfer failed: %1\n%2").arg(title, error),
                QSystemTrayIcon::Warning);
}

void ApplicationTrayIcon::handleHiddenToTray() {
    Configuration* configuration = Singleton<Configuration>::getInstance();
    const QString key = QLatin1String(kCloseNoticeKey);
    // The flag is stored before the message is shown, so the notice is shown only once, even if
    // the message never appears.
    if (configuration->getValueByKey(key) == Configuration::YES_KEY) {
        return;
    }
    configuration->setValueByKey(key, Configuration::YES_KEY);
    showMessage(TITLE,
                QStringLiteral("Tarnvale Direct keeps running in the notification area. Click "
                               "its icon to open the window again; choose \"Exit\" in its menu "
                               "to quit."),
                QSystemTrayIcon::Information);
}

}  // namespace tarnvale::ui
