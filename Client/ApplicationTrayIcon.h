#pragma once

#include <QSystemTrayIcon>
#include <QUrl>

class MainWindow;
class QAction;
class QMenu;

namespace tarnvale::ui {

// The client's permanent presence on the desktop: creates the main window and starts its
// sign-in, offers the tray menu (show the window, two web pages, exit) and brings the window
// back on a single click. Also tells the user about finished and failed transfers.
class ApplicationTrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    // The configuration key that names the host of the service's web pages.
    static const QString WEB_SITE_HOST_KEY;
    static const QString TITLE;

    // Creates the main window and starts its sign-in.
    explicit ApplicationTrayIcon(QObject* parent = nullptr);
    // Takes a window built by the caller (owned from now on) and starts its sign-in.
    ApplicationTrayIcon(MainWindow* window, QObject* parent);
    ~ApplicationTrayIcon() override;

    // "http://" + the web site host + path. The host is the configured one, or else the host
    // of the API domain the user signs in to.
    static QUrl webSiteUrl(const QString& path);
    // The account pages (password reminder) live on the same site.
    static QUrl accountSiteUrl(const QString& path);

    MainWindow* getWindow() const { return window_; }
    QMenu* getMenu() const { return tray_menu_; }
    // The URL the last web-page entry asked the browser to open.
    QUrl getLastOpenedUrl() const { return last_opened_url_; }

private slots:
    void openTarnvaleWebSite();
    void openPricing();
    void saveAllAndQuit();
    void restoreWindow();
    void handleIconActivatedEvent(QSystemTrayIcon::ActivationReason reason);
    void handleTransferFinished(const QString& title);
    void handleTransferFailed(const QString& title, const QString& error);
    void handleHiddenToTray();

private:
    void setupIcon();
    void populateTrayMenu();
    void setupWindow(MainWindow* window);
    void openUrl(const QUrl& url);

    QMenu* tray_menu_;
    QAction* show_window_action_ = nullptr;
    QAction* launch_web_site_action_ = nullptr;
    QAction* get_more_space_action_ = nullptr;
    QAction* quit_action_ = nullptr;
    MainWindow* window_ = nullptr;
    QUrl last_opened_url_;
};

}  // namespace tarnvale::ui
