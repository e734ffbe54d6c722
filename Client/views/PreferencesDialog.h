#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class PreferencesDialog;
}

namespace tarnvale::core::utils {
class Configuration;
}

namespace tarnvale::ui::views {

// The connection settings: the connection type (which decides the chunk size of uploads) or
// autodetection from the measured upload speed. Every change is written to the
// configuration when it happens; "Cancel" does not undo it.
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

private:
    std::unique_ptr<Ui::PreferencesDialog> ui;
    core::utils::Configuration* configuration_;
    bool sigin_automatically_ = false;
    QString style_name_;
    bool option2_ = false;
    bool option3_ = false;
};

}  // namespace tarnvale::ui::views
