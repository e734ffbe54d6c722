/*
 * Exercises the text prompt, the preferences dialog and the updates dialog against the shared
 * configuration store. init points the singleton Configuration at a fresh temporary folder before
 * each test and cleanup deletes it, so every test starts without a file. stored() reads values
 * back through a separate Configuration on the same folder, which shows what reached disk. The
 * preferences tests check the fixed form, the connection type derived from the speed under
 * autodetect, writes that happen as the user edits and survive Cancel, OK writing back the
 * autologin value read at opening, and an out-of-range type left untouched. The updates tests
 * cover the signed-out state, the version comparison table and showing a service version.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"
#include "views/PreferencesDialog.h"
#include "views/TextDialog.h"
#include "views/UpdatesDialog.h"

using tarnvale::core::TarnvaleService;
using tarnvale::core::api::commands::AbstractApiCommandResult;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::ui::views::PreferencesDialog;
using tarnvale::ui::views::TextDialog;
using tarnvale::ui::views::UpdatesDialog;

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void textDialogReturnsTextAsEntered_data();
    void textDialogReturnsTextAsEntered();
    void textDialogButtons();

    void preferencesForm();
    void preferencesAutodetectShowsDerivedType();
    void preferencesWritesAtOnceAndCancelKeepsThem();
    void preferencesOkRewritesAutologinAsOpened();
    void preferencesLeaveUnknownTypeAlone();

    void updatesWithoutSignIn();
    void updatesVersionComparison_data();
    void updatesVersionComparison();
    void updatesShowsServiceVersion();

private:
    // The value as stored in the file (not the store's memory).
    QString stored(const QString& key);

    std::unique_ptr<QTemporaryDir> dir_;
    // Not owned; it is the process-wide singleton, re-pointed at a new folder by every init.
    Configuration* config_ = nullptr;
};

void TestDialogs::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    config_ = Singleton<Configuration>::getInstance();
    // Must run before any dialog is built, since the dialogs read their values from this store
    // when constructed.
    config_->setConfigurationFileDir(dir_->path());
}

void TestDialogs::cleanup() {
    // Deleting the temporary folder removes the file. The singleton keeps the old path until the
    // next init replaces it.
    dir_.reset();
}

QString TestDialogs::stored(const QString& key) {
    Configuration reader;
    // A new instance on the same folder holds nothing from earlier calls, so the value comes from
    // the file.
    reader.setConfigurationFileDir(dir_->path());
    return reader.getValueByKey(key);
}

// The empty, blanks-only and surrounding-blanks rows require the dialog to return the text exactly
// as typed, without trimming.
void TestDialogs::textDialogReturnsTextAsEntered_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("name") << "Holiday photos";
    QTest::newRow("empty") << "";
    QTest::newRow("blanks, unchanged") << "   ";
    QTest::newRow("surrounding blanks") << " a b ";
}

void TestDialogs::textDialogReturnsTextAsEntered() {
    QFETCH(QString, typed);
    TextDialog dialog(nullptr, QString());
    // The line edit is found by object name; if it is renamed, findChild returns null and the test
    // crashes rather than fails.
    QTest::keyClicks(dialog.findChild<QLineEdit*>("resultEdit"), typed);
    QCOMPARE(dialog.getResult(), typed);
}

void TestDialogs::textDialogButtons() {
    // The second constructor argument becomes the prompt label's text, and setInformation replaces
    // it later.
    TextDialog dialog(nullptr, QStringLiteral("first"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Tarnvale Direct | Create folder"));
    QCOMPARE(dialog.size(), QSize(263, 86));
    auto* prompt = dialog.findChild<QLabel*>("informationLabel");
    QCOMPARE(prompt->text(), QStringLiteral("first"));
    dialog.setInformation(QStringLiteral("Enter folder name:"));
    QCOMPARE(prompt->text(), QStringLiteral("Enter folder name:"));

    QSignalSpy accepted(&dialog, &QDialog::accepted);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    // The dialog is shown before each click, because accepting hides it and the reject button has
    // to be clicked on a visible dialog again.
    dialog.show();
    QTest::mouseClick(dialog.findChild<QPushButton*>("pushButton"), Qt::LeftButton);
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    dialog.show();
    QTest::mouseClick(dialog.findChild<QPushButton*>("pushButton_2"), Qt::LeftButton);
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestDialogs::preferencesForm() {
    PreferencesDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Tarnvale Direct beta | Preferences"));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(dialog.minimumSize(), QSize(381, 126));
    QCOMPARE(dialog.maximumSize(), QSize(381, 126));
    auto* combo = dialog.findChild<QComboBox*>("connectionComboBox");
    QVERIFY(combo->minimumWidth() >= 250);
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items << combo->itemText(i);
    }
    // The item order is the stored connection type: index 1 is "ISDN" and index 2 is "BroadBand -
    // Home", as the later tests rely on.
    QCOMPARE(items, QStringList(
                        {"Dialup", "ISDN", "BroadBand - Home", "BroadBand - Business", "SDSL/T1"}));
    QCOMPARE(dialog.findChild<QCheckBox*>("autodetectCheckBox")->text(),
             QStringLiteral("Autodetect"));
    QCOMPARE(dialog.findChild<QLabel*>("label_7")->text(), QStringLiteral("Connection type:"));
}

void TestDialogs::preferencesAutodetectShowsDerivedType() {
    config_->setSpeedAutodetected(true);
    config_->setConnectionType(0);
    // The stored type is 0, yet the combo must show index 2, derived from 300 × 1024 bytes. This
    // shows that under autodetect the dialog ignores the stored type.
    config_->setSpeedValue(300);  // stored per 1024 bytes
    PreferencesDialog dialog;
    auto* combo = dialog.findChild<QComboBox*>("connectionComboBox");
    QVERIFY(dialog.findChild<QCheckBox*>("autodetectCheckBox")->isChecked());
    // The combo is disabled while autodetect is checked.
    QVERIFY(!combo->isEnabled());
    QCOMPARE(combo->currentIndex(), Configuration::connectionTypeForSpeed(300 * 1024));
    QCOMPARE(combo->currentIndex(), 2);
}

void TestDialogs::preferencesWritesAtOnceAndCancelKeepsThem() {
    config_->setSpeedAutodetected(true);
    config_->setSpeedValue(1);
    {
        PreferencesDialog dialog;
        auto* combo = dialog.findChild<QComboBox*>("connectionComboBox");
        auto* box = dialog.findChild<QCheckBox*>("autodetectCheckBox");
        dialog.show();
        // Each change is checked in the file right away, before OK or Cancel, so the dialog writes
        // as the user edits.
        box->click();
        QVERIFY(!box->isChecked());
        QVERIFY(combo->isEnabled());
        QCOMPARE(stored(Configuration::IS_SPEED_AUTODETECTED_KEY), QStringLiteral("no"));
        combo->setCurrentIndex(1);  // "ISDN"
        QCOMPARE(stored(Configuration::CONNECTION_TYPE_KEY), QStringLiteral("1"));
        // Cancel closes the dialog but does not undo the writes. The chunk size then follows the
        // new type 1.
        QTest::mouseClick(dialog.findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }
    QCOMPARE(stored(Configuration::IS_SPEED_AUTODETECTED_KEY), QStringLiteral("no"));
    QCOMPARE(stored(Configuration::CONNECTION_TYPE_KEY), QStringLiteral("1"));
    QCOMPARE(config_->getMaxChunkSize(), Configuration::chunkSizeForConnectionType(1));
}

void TestDialogs::preferencesOkRewritesAutologinAsOpened() {
    // Autologin is "yes" when the dialog opens and "no" while it is open. OK writes back the "yes"
    // the dialog read at opening, overwriting the later change.
    config_->setValueByKey(Configuration::AUTOLOGIN_KEY, QStringLiteral("yes"));
    PreferencesDialog dialog;
    dialog.show();
    config_->setValueByKey(Configuration::AUTOLOGIN_KEY, QStringLiteral("no"));
    QTest::mouseClick(dialog.findChild<QPushButton*>("okButton"), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(stored(Configuration::AUTOLOGIN_KEY), QStringLiteral("yes"));
}

void TestDialogs::preferencesLeaveUnknownTypeAlone() {
    config_->setSpeedAutodetected(false);
    // Type 9 is beyond the five items. The combo shows no selection (index -1), and opening the
    // dialog leaves the stored "9" as it was.
    config_->setValueByKey(Configuration::CONNECTION_TYPE_KEY, QStringLiteral("9"));
    PreferencesDialog dialog;
    QCOMPARE(dialog.findChild<QComboBox*>("connectionComboBox")->currentIndex(), -1);
    QCOMPARE(stored(Configuration::CONNECTION_TYPE_KEY), QStringLiteral("9"));
}

void TestDialogs::updatesWithoutSignIn() {
    // Precondition: nothing in this test process signs in, so the dialog must handle the
    // signed-out case.
    QVERIFY(!Singleton<TarnvaleService>::getInstance()->isLoggedIn());
    UpdatesDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Tarnvale Direct | Updates"));
    QCOMPARE(dialog.size(), QSize(371, 104));
    // No request is pending, so the pending call id is UNDEFINED.
    QCOMPARE(dialog.getApiCall(), TarnvaleService::UNDEFINED);
    // No request went out: the window says so instead of turning forever.
    QVERIFY(!dialog.isChecking());
    QVERIFY(dialog.findChild<QLabel*>("loadingLabel")->isHidden());
    QCOMPARE(dialog.findChild<QLabel*>("applicationVersionLabel")->text(),
             UpdatesDialog::getApplicationVersion());
    // pushButton_2 is the install button; it is both disabled and hidden.
    QVERIFY(!dialog.findChild<QPushButton*>("pushButton_2")->isEnabled());
    // "Install" is not offered before a newer version is known.
    QVERIFY(dialog.findChild<QPushButton*>("pushButton_2")->isHidden());

    // Answers to other requests pass by.
    AbstractApiCommandResult result;
    result.setString(QStringLiteral("99.0"));
    // An answer tagged UNDEFINED is ignored too, even though that equals the pending call id, as
    // is the unrelated id 12345; the service version stays empty.
    dialog.processApiResult(TarnvaleService::UNDEFINED, &result);
    dialog.processApiResult(12345, &result);
    QVERIFY(dialog.getServiceVersion().isEmpty());

    QSignalSpy rejected(&dialog, &QDialog::rejected);
    dialog.show();
    // pushButton closes the dialog through rejected and hides it.
    QTest::mouseClick(dialog.findChild<QPushButton*>("pushButton"), Qt::LeftButton);
    QCOMPARE(rejected.count(), 1);
    QVERIFY(!dialog.isVisible());
}

// The rows show the comparison is by number per part, not by text. "0.10" is newer than "0.9.0"
// because 10 > 9, and "1.00" is newer on the first part. "0.9" against "0.9.0" is not newer.
// Unparsable or blank input is never newer.
void TestDialogs::updatesVersionComparison_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("own");
    QTest::addColumn<bool>("newer");
    QTest::newRow("older service") << "0.8.5"
                                   << "0.9.0" << false;
    QTest::newRow("same") << "0.9.0"
                          << "0.9.0" << false;
    QTest::newRow("same, shorter") << "0.9"
                                   << "0.9.0" << false;
    QTest::newRow("newer minor") << "0.10"
                                 << "0.9.0" << true;
    QTest::newRow("newer major") << "1.00"
                                 << "0.9.0" << true;
    QTest::newRow("garbage") << "unknown"
                             << "0.9.0" << false;
    QTest::newRow("blank") << " "
                           << "0.9.0" << false;
}

void TestDialogs::updatesVersionComparison() {
    QFETCH(QString, service);
    QFETCH(QString, own);
    QFETCH(bool, newer);
    QCOMPARE(UpdatesDialog::isNewer(service, own), newer);
}

void TestDialogs::updatesShowsServiceVersion() {
    config_->setValueByKey(Configuration::DOMAIN_KEY, QStringLiteral("127.0.0.1:8443"));
    UpdatesDialog dialog;
    auto* install = dialog.findChild<QPushButton*>("pushButton_2");
    auto* status = dialog.findChild<QLabel*>("label_2");
    // Version 99.1 is newer than the application's own, so install is enabled and shown and the
    // status names the version.
    dialog.showVersion(QStringLiteral("99.1"));
    QVERIFY(install->isEnabled());
    QVERIFY(!install->isHidden());
    // "Install" leads to the service's download page of that version.
    QCOMPARE(UpdatesDialog::getDownloadUrl(QStringLiteral("99.1")),
             QUrl(QStringLiteral("https://127.0.0.1:8443/download/client/99.1")));
    QVERIFY(status->text().contains(QStringLiteral("99.1")));
    QCOMPARE(dialog.getServiceVersion(), QStringLiteral("99.1"));
    // A second call replaces the first. Version 0.0.1 is not newer, so install is disabled and
    // hidden again, while the status still names the version and the loading label stays hidden.
    dialog.showVersion(QStringLiteral("0.0.1"));
    QVERIFY(!install->isEnabled());
    QVERIFY(install->isHidden());
    QVERIFY(status->text().contains(QStringLiteral("0.0.1")));
    QVERIFY(dialog.findChild<QLabel*>("loadingLabel")->isHidden());
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
