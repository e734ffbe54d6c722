#pragma once

// What the GUI tests of the main window and its dialogs share: a private configuration and
// socket folder, the real reference service, and an answerer for modal windows (message
// boxes, the trust prompt, the text prompt, the address book and the folder chooser), which
// the code under test runs with exec().

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QSignalSpy>
#include <functional>
#include <memory>

#include "transfers/TransfersListModel.h"
#include "ui_MainWindow.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"
#include "views/MainWindow.h"

namespace tarnvale::testing {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Watches for modal windows and answers them. Message boxes are recorded and closed with
// their first button. Other dialogs are handed to the handler registered for their class
// name; a handler returns true when it has dealt with the dialog (it may need several
// looks, for instance until a table has been filled by the service's answer).
class ModalAnswerer : public QObject {
public:
    using Handler = std::function<bool(QWidget*)>;

    explicit ModalAnswerer(QObject* parent = nullptr) : QObject(parent) {
        timer_.setInterval(30);
        QObject::connect(&timer_, &QTimer::timeout, this, [this]() { look(); });
        timer_.start();
    }

    void setHandler(const QString& class_name, Handler handler) {
        handlers_[class_name] = std::move(handler);
    }
    void clearHandlers() { handlers_.clear(); }

    QList<SeenBox> takeBoxes() {
        QList<SeenBox> boxes = boxes_;
        boxes_.clear();
        return boxes;
    }
    // The texts seen so far, kept (QTRY macros evaluate their expression more than once).
    QStringList texts() const {
        QStringList texts;
        for (const SeenBox& box : boxes_) {
            texts << box.text;
        }
        return texts;
    }
    QStringList takeTexts() {
        QStringList texts;
        for (const SeenBox& box : takeBoxes()) {
            texts << box.text;
        }
        return texts;
    }

private:
    void look() {
        const QList<QWidget*> windows = QApplication::topLevelWidgets();
        for (QWidget* window : windows) {
            if (!window->isVisible()) {
                continue;
            }
            if (qEnvironmentVariableIsSet("TARNVALE_DEBUG_MODALS")) {
                qInfo("modal look: %s %s", window->metaObject()->className(),
                      qPrintable(window->windowTitle()));
            }
            if (auto* box = qobject_cast<QMessageBox*>(window)) {
                boxes_.append({box->windowTitle(), box->text(), box->icon()});
                QList<QAbstractButton*> buttons = box->buttons();
                if (!buttons.isEmpty()) {
                    buttons.first()->click();
                } else {
                    box->done(0);
                }
                continue;
            }
            const QString name = QString::fromLatin1(window->metaObject()->className());
            auto it = handlers_.find(name);
            if (it != handlers_.end()) {
                it.value()(window);
            }
        }
    }

    QTimer timer_;
    QList<SeenBox> boxes_;
    QHash<QString, Handler> handlers_;
};

// A private folder for the client's configuration and its command socket.
class ClientSandbox {
public:
    ClientSandbox() {
        QFile::setPermissions(
            dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
        core::utils::Singleton<core::utils::Configuration>::getInstance()->setConfigurationFileDir(
            dir_.path());
    }
    QString path() const { return dir_.path(); }
    QString filePath(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

inline core::utils::Configuration* configuration() {
    return core::utils::Singleton<core::utils::Configuration>::getInstance();
}

// Writes what the configurator writes for a signed-in demo user of the given service.
inline void configureSignedIn(const QString& domain, const QString& email, const QString& password,
                              const QString& fingerprint) {
    core::utils::Configuration* config = configuration();
    config->setValueByKey(core::utils::Configuration::EMAIL_KEY, email);
    config->setValueByKey(core::utils::Configuration::PASSWORD_KEY, password);
    config->setValueByKey(core::utils::Configuration::DOMAIN_KEY, domain);
    config->setValueByKey(core::utils::Configuration::TRUSTED_CERTIFICATE_KEY, fingerprint);
    config->setConfigured(true);
}

// Runs one query on the service's SQLite file with the sqlite3 program.
inline QString sqlite(const QString& database, const QString& query) {
    QProcess process;
    process.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), database, query});
    if (!process.waitForFinished(10000)) {
        return QStringLiteral("<sqlite3 did not finish>");
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Counts access-log lines for a path (method and path as they appear in the log).
inline int countRequests(const QByteArray& access_log, const QByteArray& method_and_path) {
    int count = 0;
    for (const QByteArray& line : access_log.split('\n')) {
        if (line.contains(' ' + method_and_path) && line.contains(" 200 ")) {
            ++count;
        }
    }
    return count;
}

inline void writeFile(const QString& path, qint64 size, char fill) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    QByteArray block(64 * 1024, fill);
    for (qint64 left = size; left > 0; left -= block.size()) {
        // Varying bytes so that chunks differ.
        block[0] = static_cast<char>(left & 0x7f);
        file.write(block.constData(), qMin<qint64>(left, block.size()));
    }
}

// A main window that has signed in with the configured account (its transfers in
// cache_path); null when the sign-in did not end within 20 s.
inline std::unique_ptr<MainWindow> openSignedInWindow(const QString& cache_path) {
    auto window = std::make_unique<MainWindow>();
    window->getUI()->uploadingTable->getModel()->setCacheFilePath(cache_path);
    QSignalSpy signed_in(window.get(), &MainWindow::signInCompleted);
    window->authenticateAndShow();
    if (!signed_in.wait(20000) && signed_in.isEmpty()) {
        return nullptr;
    }
    return window;
}

}  // namespace tarnvale::testing
