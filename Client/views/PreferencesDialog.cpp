/*
 * Shows and edits the connection settings held in the shared Configuration instance, and the
 * client's autostart entry. The constructor builds the form and adds the start-at-login box.
 * loadOptions() then fills the widgets from the configuration and the autostart entry, and
 * updateDialog() selects the stored connection type. The combo box and autodetect slots write each
 * change to the configuration at once, while OK only writes the auto-login value back before
 * accepting.
 */
#include "views/PreferencesDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QMessageBox>

#include "ui_PreferencesDialog.h"
#include "utils/AutostartEntry.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::utils::AutostartEntry;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;

namespace tarnvale::ui::views {

PreferencesDialog::PreferencesDialog(QWidget* parent)
    : QDialog(parent),
      ui(std::make_unique<Ui::PreferencesDialog>()),
      configuration_(Singleton<Configuration>::getInstance()) {
    ui->setupUi(this);
    // Beside the buttons, so the dialog keeps its size.
    start_at_login_check_box_ = new QCheckBox(QStringLiteral("Start at login"), this);
    start_at_login_check_box_->setObjectName(QStringLiteral("startAtLoginCheckBox"));
    // Index 0 puts the box first in the buttons layout, to the left of the buttons.
    ui->buttonsLayout->insertWidget(0, start_at_login_check_box_);
    // Keyboard focus goes autodetect box, then start-at-login box, then OK.
    setTabOrder(ui->autodetectCheckBox, start_at_login_check_box_);
    setTabOrder(start_at_login_check_box_, ui->okButton);
    // The autostart entry is built for the running executable's own path.
    autostart_ = std::make_unique<AutostartEntry>(QCoreApplication::applicationFilePath());
    loadOptions();
    updateDialog();
}

PreferencesDialog::~PreferencesDialog() = default;

void PreferencesDialog::loadOptions() {
    sigin_automatically_ =
        configuration_->getValueByKey(Configuration::AUTOLOGIN_KEY) == Configuration::YES_KEY;
    style_name_ = configuration_->getValueByKey(Configuration::STYLE_NAME_KEY);
    const bool autodetect = configuration_->isSpeedAutodetected();
    ui->autodetectCheckBox->setChecked(autodetect);
    // While autodetection is on the type is not picked by hand, so the combo box is disabled.
    ui->connectionComboBox->setEnabled(!autodetect);
    {
        // Setting the initial state must not reach handleStartAtLoginToggled(), which would
        // rewrite the autostart entry on disk.
        const QSignalBlocker blocker(start_at_login_check_box_);
        start_at_login_check_box_->setChecked(autostart_->isEnabled());
    }
    // Qt::UniqueConnection lets loadOptions() run again without connecting the slot twice, which
    // would apply each toggle twice.
    connect(start_at_login_check_box_, &QCheckBox::toggled, this,
            &PreferencesDialog::handleStartAtLoginToggled, Qt::UniqueConnection);
}

void PreferencesDialog::saveOptions() {
    configuration_->setValueByKey(Configuration::AUTOLOGIN_KEY, sigin_automatically_
                                                                    ? Configuration::YES_KEY
                                                                    : Configuration::NO_KEY);
}

void PreferencesDialog::updateDialog() {
    ui->connectionComboBox->setCurrentIndex(configuration_->getConnectionType());
}

void PreferencesDialog::on_okButton_clicked() {
    saveOptions();
    accept();
}

void PreferencesDialog::on_cancelButton_clicked() {
    reject();
}

void PreferencesDialog::on_connectionComboBox_currentIndexChanged(int index) {
    // A stored type outside the list leaves the box without a current item (index -1);
    // that is no choice of the user and must not overwrite the stored value.
    if (index < 0) {
        return;
    }
    configuration_->setConnectionType(index);
}

void PreferencesDialog::on_autodetectCheckBox_toggled(bool checked) {
    ui->connectionComboBox->setEnabled(!checked);
    configuration_->setSpeedAutodetected(checked);
}

void PreferencesDialog::handleStartAtLoginToggled(bool checked) {
    // On success the box already matches the entry, so nothing else is needed.
    if (autostart_->setEnabled(checked)) {
        return;
    }
    // The box shows what is really on disk.
    {
        // Blocked so that putting the box back does not call this slot again.
        const QSignalBlocker blocker(start_at_login_check_box_);
        start_at_login_check_box_->setChecked(autostart_->isEnabled());
    }
    // A non-modal box that deletes itself on close, so this slot returns without running a nested
    // event loop.
    auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), autostart_->errorString(),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace tarnvale::ui::views
