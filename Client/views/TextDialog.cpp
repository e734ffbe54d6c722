/*
 * Sets up the generated form and shows the prompt in informationLabel. getResult() returns the
 * line edit's text, and the two buttons accept and reject the dialog.
 */
#include "views/TextDialog.h"

#include "ui_TextDialog.h"

namespace tarnvale::ui::views {

TextDialog::TextDialog(QWidget* parent, const QString& message)
    : QDialog(parent), ui(std::make_unique<Ui::TextDialog>()) {
    ui->setupUi(this);
    ui->informationLabel->setText(message);
}

TextDialog::~TextDialog() = default;

void TextDialog::setInformation(const QString& message) {
    ui->informationLabel->setText(message);
}

QString TextDialog::getResult() const {
    return ui->resultEdit->text();
}

void TextDialog::on_pushButton_clicked() {
    accept();
}

void TextDialog::on_pushButton_2_clicked() {
    reject();
}

}  // namespace tarnvale::ui::views
