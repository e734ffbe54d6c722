/*
 * Drives the login dialog, its model and controller, the certificate trust prompt and the
 * configurator session against a real service process that initTestCase starts once. Each test
 * builds its own LoginDialog or ConfiguratorSession, fills the form through fillAndClick and waits
 * on signal spies for the asynchronous result. ModalAnswerer answers modal windows by class name,
 * and cleanup drops its handlers and collected boxes after every test. All tests share one
 * configuration reached through tarnvale::testing::configuration(). The pin trusted by the
 * certificate test therefore carries over to the later sign-ins, which QtTest runs in the order
 * the slots are declared.
 */
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include "ConfiguratorSession.h"
#include "GuiTestSupport.h"
#include "ServiceProcess.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/entities/Account.h"
#include "api/entities/Folder.h"
#include "api/entities/Plan.h"
#include "api/entities/User.h"
#include "controllers/LoginDialogController.h"
#include "models/LoginDialogModel.h"
#include "ui_LoginDialog.h"
#include "views/CertificateTrustDialog.h"
#include "views/LoginDialog.h"
#include "widgets/BubbleDialog.h"
#include "widgets/WidgetWithBackground.h"

using tarnvale::configurator::ConfiguratorSession;
using tarnvale::core::TarnvaleService;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::ClientSandbox;
using tarnvale::testing::ModalAnswerer;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::models::LoginDialogModel;
using tarnvale::ui::views::CertificateTrustDialog;
using tarnvale::ui::views::LoginDialog;

// The login dialog, its model and controller, the trust prompt and the configurator, against
// the real reference service.
class TestLoginDialog : public QObject {
    Q_OBJECT

private slots:
    // Builds the sandbox before starting the service and creates the answerer last. A failed start
    // ends the whole run, with the service's error text as the message.
    void initTestCase();
    // Runs after each test function and each data row, so a handler set by one test never answers
    // another test's dialog.
    void cleanup();

    void passwordIsStoredAsHex_data();
    void passwordIsStoredAsHex();

    void untrustedCertificateIsPrompted_data();
    void untrustedCertificateIsPrompted();

    void signInRunsTheChainInOrder();
    void uncheckedSaveLeavesNoCredentials();
    void failureMarksTheField_data();
    void failureMarksTheField();
    void emptyFieldSendsNothing();
    void autoLoginStartsWithoutAClick();

    void configuratorWritesWhatTheClientReads();
    void cancelledConfiguratorKeepsTheFlag();

private:
    // Types the three fields and clicks the sign-in button. click() emits the button's signal
    // before it returns, so callers only have to wait for the network part.
    void fillAndClick(LoginDialog* dialog, const QString& email, const QString& password,
                      const QString& domain);

    // Members are destroyed in reverse order of declaration: the answerer first, then the service
    // process, then the sandbox.
    std::unique_ptr<ClientSandbox> sandbox_;
    ServiceProcess service_;
    std::unique_ptr<ModalAnswerer> answerer_;
};

void TestLoginDialog::initTestCase() {
    sandbox_ = std::make_unique<ClientSandbox>();
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    answerer_ = std::make_unique<ModalAnswerer>();
}

void TestLoginDialog::cleanup() {
    answerer_->clearHandlers();
    answerer_->takeBoxes();
}

void TestLoginDialog::fillAndClick(LoginDialog* dialog, const QString& email,
                                   const QString& password, const QString& domain) {
    dialog->getUI()->emailEdit->setText(email);
    dialog->getUI()->passwordEdit->setText(password);
    dialog->getUI()->domainEdit->setText(domain);
    dialog->getUI()->pushButton->click();
}

// Each row pairs a typed password with the text expected in the configuration, two hex digits per
// byte: "abc" gives 61 62 63, that is "616263". The latin-1 row holds a four-character password
// whose non-ASCII character still takes one byte, so the result has eight digits. An empty
// password stores an empty string.
void TestLoginDialog::passwordIsStoredAsHex_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("stored");
    QTest::newRow("ascii") << "abc"
                           << "616263";
    QTest::newRow("latin-1") << QString::fromUtf8("p\xc3\xa4ss") << "70e47373";
    QTest::newRow("empty") << ""
                           << "";
}

// Saves through one model and reads back through a fresh one, so the check covers both the hex
// written to the configuration and its decoding on load.
void TestLoginDialog::passwordIsStoredAsHex() {
    QFETCH(QString, password);
    QFETCH(QString, stored);
    LoginDialogModel model;
    model.setUserAuthenticationData(
        new tarnvale::core::UserAuthenticationData("a@b.c", password, "host"));
    model.saveToConfig();
    QCOMPARE(tarnvale::testing::configuration()->getValueByKey(LoginDialogModel::USER_PASSWORD_KEY),
             stored);
    LoginDialogModel reloaded;
    QCOMPARE(reloaded.getUserAuthenticationData()->getPassword(), password);
}

// Runs first: until a certificate has been trusted, every connection fails verification.
void TestLoginDialog::untrustedCertificateIsPrompted_data() {
    // Each row sets the pin first. Empty means no certificate is trusted yet, while a set pin that
    // is not this service's fingerprint turns the prompt into a warning. The trusting row comes
    // last, so its pin stays in the configuration for the tests that follow.
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("trust");
    QTest::addColumn<bool>("expect_warning");
    QTest::newRow("no pin, refused") << "" << false << false;
    QTest::newRow("other pin, refused") << QString(64, QLatin1Char('0')) << false << true;
    QTest::newRow("no pin, trusted") << "" << true << false;
}

void TestLoginDialog::untrustedCertificateIsPrompted() {
    QFETCH(QString, pin);
    QFETCH(bool, trust);
    QFETCH(bool, expect_warning);
    tarnvale::testing::configuration()->setTrustedCertificate(pin);

    // The handler records what the prompt showed and answers with the row's choice. The captured
    // locals outlive the dialog, and cleanup removes the handler before the next test.
    bool prompted = false;
    bool warning = false;
    QString details;
    answerer_->setHandler("tarnvale::ui::views::CertificateTrustDialog", [&](QWidget* window) {
        auto* prompt = static_cast<CertificateTrustDialog*>(window);
        prompted = true;
        warning = prompt->isWarning();
        details = prompt->getDetails();
        (trust ? prompt->getTrustButton() : prompt->getRefuseButton())->click();
        return true;
    });

    LoginDialog dialog;
    dialog.login();
    // The spies are attached after login() and before the click, since the click is what starts
    // the request.
    QSignalSpy success(&dialog, &LoginDialog::loginSuccessfull);
    QSignalSpy failure(&dialog, &LoginDialog::loginFailed);
    fillAndClick(&dialog, ServiceProcess::demoEmail(), ServiceProcess::demoPassword(),
                 service_.domain());
    // Either signal ends the wait, and the checks below then tell which one came.
    QTRY_VERIFY_WITH_TIMEOUT(success.count() + failure.count() > 0, 20000);

    QVERIFY(prompted);
    QCOMPARE(warning, expect_warning);
    // The prompt must name the certificate's subject, which for this service is localhost.
    QVERIFY2(details.contains(QStringLiteral("CN=localhost")), qPrintable(details));
    // The fingerprint is shown in colon-separated upper-case pairs.
    QVERIFY(details.remove(QLatin1Char(':')).toLower().contains(service_.certFingerprint()));
    // Trusting lets the sign-in go on and stores the service's fingerprint as the new pin.
    // Refusing fails the sign-in, returns to the form with an error and leaves the pin as the row
    // set it.
    if (trust) {
        QCOMPARE(success.count(), 1);
        QCOMPARE(tarnvale::testing::configuration()->getTrustedCertificate(),
                 service_.certFingerprint());
    } else {
        QCOMPARE(failure.count(), 1);
        QVERIFY(dialog.getUI()->backgroundWidget->hasErrors());
        QVERIFY(dialog.getUI()->emailEdit->isVisible());
        QCOMPARE(tarnvale::testing::configuration()->getTrustedCertificate(), pin);
    }
}

// Checks that the controller reports each step of the sign-in in a fixed order. With saving
// checked, the credentials must also be written to the configuration.
void TestLoginDialog::signInRunsTheChainInOrder() {
    LoginDialog dialog;
    dialog.login();
    dialog.getUI()->saveInfoCheckBox->setChecked(true);
    // Filled by the slot below on each stateChanged, from the label the dialog shows at that
    // moment.
    QStringList states;
    connect(dialog.getController(), &tarnvale::ui::controllers::LoginDialogController::stateChanged,
            this, [&](const QString&) {
                // The status panel replaces the form while the chain runs.
                QVERIFY(dialog.getUI()->statusPanel->isVisible());
                QVERIFY(!dialog.getUI()->emailEdit->isVisible());
                states << dialog.getUI()->stateLabel->text();
            });
    QSignalSpy success(&dialog, &LoginDialog::loginSuccessfull);
    fillAndClick(&dialog, ServiceProcess::demoEmail(), ServiceProcess::demoPassword(),
                 service_.domain());
    QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 20000);

    // Authentication comes first, then the account, plan, root folder and user, one label each.
    // The getters below show that each fetched entity was kept.
    const QStringList expected{"Authentication...", "Fetching account...", "Fetching plan...",
                               "Fetching root folder...", "Fetching user..."};
    QCOMPARE(states, expected);
    QVERIFY(dialog.getAccount() != nullptr);
    QCOMPARE(dialog.getPlan()->getName(), QStringLiteral("Business"));
    // The root folder is the one whose parent id is 0.
    QCOMPARE(dialog.getRootFolder()->getParentFolderId(), 0);
    QVERIFY(dialog.getRootFolder()->getId() > 0);
    QCOMPARE(dialog.getUser()->getFirstName(), QStringLiteral("Dana"));
    QCOMPARE(dialog.getUser()->getLastName(), QStringLiteral("Demo"));

    Configuration* config = tarnvale::testing::configuration();
    QCOMPARE(config->getValueByKey(LoginDialogModel::USER_EMAIL_KEY), ServiceProcess::demoEmail());
    // The stored password is the hex of its Latin-1 bytes, the same encoding checked in
    // passwordIsStoredAsHex.
    QCOMPARE(config->getValueByKey(LoginDialogModel::USER_PASSWORD_KEY),
             QString::fromLatin1(ServiceProcess::demoPassword().toLatin1().toHex()));
    QCOMPARE(config->getValueByKey(LoginDialogModel::STORE_USER_DATA_KEY), QStringLiteral("yes"));
}

// Sign-in succeeds with saving unchecked and auto login checked. Afterwards the stored credentials
// must be empty and both flags "no": auto login is written as "no" even though its box was
// checked.
void TestLoginDialog::uncheckedSaveLeavesNoCredentials() {
    LoginDialog dialog;
    dialog.login();
    dialog.getUI()->saveInfoCheckBox->setChecked(false);
    dialog.getUI()->autoLoginCheckBox->setChecked(true);
    QSignalSpy success(&dialog, &LoginDialog::loginSuccessfull);
    fillAndClick(&dialog, ServiceProcess::demoEmail(), ServiceProcess::demoPassword(),
                 service_.domain());
    QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 20000);

    Configuration* config = tarnvale::testing::configuration();
    QCOMPARE(config->getValueByKey(LoginDialogModel::USER_EMAIL_KEY), QString());
    QCOMPARE(config->getValueByKey(LoginDialogModel::USER_PASSWORD_KEY), QString());
    QCOMPARE(config->getValueByKey(LoginDialogModel::USER_DOMAIN_KEY), QString());
    QCOMPARE(config->getValueByKey(LoginDialogModel::STORE_USER_DATA_KEY), QStringLiteral("no"));
    QCOMPARE(config->getValueByKey(LoginDialogModel::AUTO_LOGIN_KEY), QStringLiteral("no"));
    // What was typed is still known to whoever opened the dialog.
    QCOMPARE(dialog.getLastEmail(), ServiceProcess::demoEmail());
    QCOMPARE(dialog.getLastPassword(), ServiceProcess::demoPassword());
}

// The expected field is kept as an int, so the data column needs no metatype for the enum. The
// focused widget is matched by its object name.
void TestLoginDialog::failureMarksTheField_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("focused");
    QTest::newRow("wrong password") << ServiceProcess::demoEmail() << "wrong"
                                    << int(tarnvale::core::PASSWORD) << "passwordEdit";
    QTest::newRow("unknown e-mail") << "nobody@tarnvale.test"
                                    << "whatever" << int(tarnvale::core::EMAIL) << "emailEdit";
}

void TestLoginDialog::failureMarksTheField() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, field);
    QFETCH(QString, focused);

    LoginDialog dialog;
    dialog.login();
    QSignalSpy failure(&dialog, &LoginDialog::loginFailed);
    fillAndClick(&dialog, email, password, service_.domain());
    QTRY_COMPARE_WITH_TIMEOUT(failure.count(), 1, 20000);

    auto* background = dialog.getUI()->backgroundWidget;
    // A failed sign-in sets the error type on the background widget and shows its message in a
    // bubble. Focus goes to the field the row names.
    QVERIFY(background->hasErrors());
    QCOMPARE(int(background->getErrorType()), field);
    QVERIFY(!background->getErrorMessage().isEmpty());
    QCOMPARE(background->getBubble()->getMessage(), background->getErrorMessage());
    QVERIFY(background->getBubble()->isVisible());
    QVERIFY(dialog.focusWidget() != nullptr);
    QCOMPARE(dialog.focusWidget()->objectName(), focused);
    // The form is back and the bubble goes by itself.
    QVERIFY(dialog.getUI()->pushButton->isVisible());
    QVERIFY(!dialog.getUI()->statusPanel->isVisible());
    // The bubble hides within five seconds, while the error state stays set.
    QTRY_VERIFY_WITH_TIMEOUT(!background->getBubble()->isVisible(), 5000);
    QVERIFY(background->hasErrors());
}

// An empty domain stops the sign-in before any request: only the message box appears, and the
// controller's loginStarted never fires.
void TestLoginDialog::emptyFieldSendsNothing() {
    LoginDialog dialog;
    dialog.login();
    QSignalSpy started(dialog.getController(),
                       &tarnvale::ui::controllers::LoginDialogController::loginStarted);
    fillAndClick(&dialog, ServiceProcess::demoEmail(), ServiceProcess::demoPassword(), QString());
    // ModalAnswerer collects the text of each message box, and the wait ends once exactly this one
    // has been seen.
    QTRY_COMPARE_WITH_TIMEOUT(answerer_->texts(), QStringList{"Please, fill all fields!"}, 5000);
    answerer_->takeBoxes();
    QCOMPARE(started.count(), 0);
    QVERIFY(dialog.getUI()->emailEdit->isVisible());
}

// Saves credentials with both the auto login and store flags set, so a new dialog signs in from
// login() itself, without a click.
void TestLoginDialog::autoLoginStartsWithoutAClick() {
    LoginDialogModel model;
    model.setUserAuthenticationData(new tarnvale::core::UserAuthenticationData(
        ServiceProcess::demoEmail(), ServiceProcess::demoPassword(), service_.domain()));
    model.setAutoLogin(true);
    model.setUserStore(true);
    model.saveToConfig();

    LoginDialog dialog;
    // The spy is set up before login(), because the sign-in starts inside that call.
    QSignalSpy success(&dialog, &LoginDialog::loginSuccessfull);
    dialog.login();
    // Right after login() returns, the status panel already shows the first step.
    QVERIFY(dialog.getUI()->statusPanel->isVisible());
    QCOMPARE(dialog.getUI()->stateLabel->text(), QStringLiteral("Authentication..."));
    QTRY_COMPARE_WITH_TIMEOUT(success.count(), 1, 20000);
}

void TestLoginDialog::configuratorWritesWhatTheClientReads() {
    Configuration* config = tarnvale::testing::configuration();
    // Auto login is turned off and the configured flag cleared, so a true flag after the session
    // can only come from the session itself.
    config->setValueByKey(Configuration::AUTOLOGIN_KEY, Configuration::NO_KEY);
    config->setConfigured(false);

    ConfiguratorSession session;
    QSignalSpy finished(&session, &ConfiguratorSession::finished);
    session.start();
    fillAndClick(session.getDialog(), ServiceProcess::demoEmail(), ServiceProcess::demoPassword(),
                 service_.domain());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    // The session's finished signal carries its exit code as its first argument.
    QCOMPARE(finished.first().first().toInt(), ConfiguratorSession::EXIT_CONFIGURED);

    // Read back from the file, as the client does at its next start.
    config->refresh();
    QVERIFY(config->isConfigured());
    QCOMPARE(config->getValueByKey(Configuration::EMAIL_KEY), ServiceProcess::demoEmail());
    // Under the configurator's key the password is stored as typed, unlike the hex under the login
    // model's key.
    QCOMPARE(config->getValueByKey(Configuration::PASSWORD_KEY), ServiceProcess::demoPassword());
    QCOMPARE(config->getValueByKey(Configuration::DOMAIN_KEY), service_.domain());
    QCOMPARE(config->getTrustedCertificate(), service_.certFingerprint());
}

// Closing the configurator without signing in leaves the configured flag as it was, whether true
// or false, and keeps the stored password.
void TestLoginDialog::cancelledConfiguratorKeepsTheFlag() {
    Configuration* config = tarnvale::testing::configuration();
    config->setValueByKey(Configuration::AUTOLOGIN_KEY, Configuration::NO_KEY);
    config->setValueByKey(Configuration::PASSWORD_KEY, QStringLiteral("as-typed"));
    config->setConfigured(true);

    ConfiguratorSession session;
    QSignalSpy finished(&session, &ConfiguratorSession::finished);
    session.start();
    // The dialog shows the stored password as typed.
    QCOMPARE(session.getDialog()->getUI()->passwordEdit->text(), QStringLiteral("as-typed"));
    // reject() cancels the dialog, and the session then reports EXIT_CANCELLED.
    session.getDialog()->reject();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(finished.first().first().toInt(), ConfiguratorSession::EXIT_CANCELLED);
    config->refresh();
    QVERIFY(config->isConfigured());
    QCOMPARE(config->getValueByKey(Configuration::PASSWORD_KEY), QStringLiteral("as-typed"));

    // Second case: with the flag false, closing the window must not set it.
    config->setConfigured(false);
    ConfiguratorSession again;
    QSignalSpy finished_again(&again, &ConfiguratorSession::finished);
    again.start();
    again.getDialog()->close();
    QTRY_COMPARE_WITH_TIMEOUT(finished_again.count(), 1, 5000);
    config->refresh();
    QVERIFY(!config->isConfigured());
}

// Registers the tarnvale resources before any widget needs them. The QApplication is required
// because the tests create widgets.
int main(int argc, char* argv[]) {
    Q_INIT_RESOURCE(tarnvale);
    QApplication application(argc, argv);
    TestLoginDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_login_dialog.moc"
