#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QCheckBox;

namespace Ui {
class PreferencesDialog;
}

namespace tarnvale::core::utils {
class AutostartEntry;
class Configuration;
}

namespace tarnvale::ui::views {

// The connection settings: the connection type (which decides the chunk size of uploads) or
// autodetection from the measured upload speed. Every change is written to the
// configuration when it happens; "Cancel" does not undo it. "Start at login" adds or removes
// the client's autostart entry, also at once.
class PreferencesDialog : public QDialog {
    Q_OBJECT

public:
    explicit PreferencesDialog(QWidget* parent = nullptr);
    ~PreferencesDialog() override;

    void loadOptions();
    void saveOptions();
    void updateDialog();

private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_connectionComboBox_currentIndexChanged(int index);
    void on_autodetectCheckBox_toggled(bool checked);
    void handleStartAtLoginToggled(bool checked);

private:
    std::unique_ptr<Ui::PreferencesDialog> ui;
    core::utils::Configuration* configuration_;
    bool sigin_automatically_ = false;
    QString style_name_;
    bool option2_ = false;
    bool option3_ = false;
    std::unique_ptr<core::utils::AutostartEntry> autostart_;
    QCheckBox* start_at_login_check_box_ = nullptr;
};

}  // namespace tarnvale::ui::views
