#pragma once

#include <QDialog>
#include <QSize>
#include <QString>
#include <memory>

class QRegion;
class QTimer;

// An orange speech bubble with an upper-case message that closes itself after 1.5 s or on
// any click, and leaves the focus with the window it points at.
class BubbleDialog : public QDialog {
    Q_OBJECT
public:
    static const int SHOW_TIME_MS = 1500;

    explicit BubbleDialog(QWidget* parent = nullptr);
    ~BubbleDialog() override;

    // parent is the widget whose window gets the focus back.
    void showBubble(QWidget* parent, int left, int top, const QString& message);
    void setTextToDisplay(const QString& message);
    void stopTimerAndClose();

    QString getMessage() const { return message_to_show_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QTimer* timer_;
    std::unique_ptr<QRegion> maskedRegion_;
    QString message_to_show_;
    QSize tSize_;
    QSize bSize_;
};
