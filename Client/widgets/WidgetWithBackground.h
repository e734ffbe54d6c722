#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class BubbleDialog;

namespace tarnvale::core {

// The sign-in field a failure points at.
enum AuthenticationErrors { EMAIL = 0, PASSWORD = 1, DOMAIN = 2 };

}  // namespace tarnvale::core

namespace tarnvale::ui::widgets {

// The login dialog's painted background: the form or the signing-in picture, and a marker
// beside the field a failure points at, with an orange bubble carrying the message.
class WidgetWithBackground : public QWidget {
    Q_OBJECT
public:
    explicit WidgetWithBackground(QWidget* parent = nullptr);
    ~WidgetWithBackground() override;

    void setBackground(bool is_default);
    void addError(core::AuthenticationErrors type, const QString& message);
    void removeErrors();

    bool hasErrors() const { return has_errors_; }
    core::AuthenticationErrors getErrorType() const { return error_type_; }
    QString getErrorMessage() const { return error_message_; }
    BubbleDialog* getBubble() const { return dialog_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap background_first_;
    QPixmap background_second_;
    QPixmap background_error_;
    int background_index_ = 0;
    bool has_errors_ = false;
    QString error_message_;
    core::AuthenticationErrors error_type_ = core::EMAIL;
    BubbleDialog* dialog_;
};

}  // namespace tarnvale::ui::widgets
