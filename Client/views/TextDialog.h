#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class TextDialog;
}

namespace tarnvale::ui::views {

// Asks for one line of text under a prompt ("Ok" accepts, "Cancel" rejects). The text comes
// back exactly as entered; checking it is the caller's business.
class TextDialog : public QDialog {
    Q_OBJECT

public:
    explicit TextDialog(QWidget* parent = nullptr, const QString& message = QString());
    ~TextDialog() override;

    void setInformation(const QString& message);
    QString getResult() const;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
    std::unique_ptr<Ui::TextDialog> ui;
};

}  // namespace tarnvale::ui::views
