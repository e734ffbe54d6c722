// "Start at login" in the preferences dialog: the check box shows and switches the client's
// autostart entry, at once, and says so when it can't.
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "utils/AutostartEntry.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"
#include "views/PreferencesDialog.h"

using tarnvale::core::utils::AutostartEntry;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::ui::views::PreferencesDialog;

class TestStartAtLogin : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void checkBoxSwitchesTheEntry();
    void failureLeavesTheBoxAsOnDisk();

private:
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestStartAtLogin::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(dir_->path());
    qputenv("XDG_CONFIG_HOME", dir_->filePath("config").toLocal8Bit());
}

void TestStartAtLogin::cleanup() {
    qunsetenv("XDG_CONFIG_HOME");
    dir_.reset();
}

void TestStartAtLogin::checkBoxSwitchesTheEntry() {
    const QString entry = dir_->filePath("config/autostart/tarnvale-direct.desktop");
    {
        PreferencesDialog dialog;
        // The dialog keeps its fixed size; the box sits beside the buttons.
        QCOMPARE(dialog.minimumSize(), QSize(381, 126));
        QCOMPARE(dialog.maximumSize(), QSize(381, 126));
        auto* box = dialog.findChild<QCheckBox*>("startAtLoginCheckBox");
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Start at login"));
        QVERIFY(!box->isChecked());
        QVERIFY(!QFileInfo::exists(entry));  // opening writes nothing

        dialog.show();
        // Its whole text fits beside the buttons.
        auto* ok = dialog.findChild<QPushButton*>("okButton");
        QVERIFY(dialog.rect().contains(box->geometry()));
        QVERIFY(!box->geometry().intersects(ok->geometry()));
        QVERIFY(box->width() >= box->sizeHint().width());
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(box->isChecked());
        QVERIFY(QFileInfo::exists(entry));  // at once, before "Ok"
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains(
            "\nExec=" +
            AutostartEntry::execValue(QCoreApplication::applicationFilePath()).toUtf8() + "\n"));
        QTest::mouseClick(dialog.findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    }
    QVERIFY(QFileInfo::exists(entry));  // "Cancel" undoes nothing, as for the other settings

    PreferencesDialog dialog;
    auto* box = dialog.findChild<QCheckBox*>("startAtLoginCheckBox");
    QVERIFY(box->isChecked());
    dialog.show();
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());
    QVERIFY(!QFileInfo::exists(entry));
}

void TestStartAtLogin::failureLeavesTheBoxAsOnDisk() {
    // The configuration home is a file: no autostart folder can be made.
    QFile blocker(dir_->filePath("config"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    PreferencesDialog dialog;
    dialog.show();
    auto* box = dialog.findChild<QCheckBox*>("startAtLoginCheckBox");
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());
    auto* message = dialog.findChild<QMessageBox*>();
    QVERIFY(message);
    QCOMPARE(message->icon(), QMessageBox::Critical);
    QVERIFY2(message->text().contains("autostart"), qPrintable(message->text()));
    message->accept();
}

QTEST_MAIN(TestStartAtLogin)
#include "tst_start_at_login.moc"
