#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

namespace tarnvale::ui::views {

class LayoutAnimationManager;

// The header of the transfers list: one bar over all transfers with a summary text that
// reads white over the filled part and black beside it, and two buttons, start all and
// pause all.
class TotalProgressWidget : public QWidget {
    Q_OBJECT

public:
    static const QString NO_TRANSFERS_TEXT;
    static const QString ALL_COMPLETED_TEXT;

    explicit TotalProgressWidget(QWidget* parent = nullptr);

    void setLayoutManager(LayoutAnimationManager* manager) { layout_manager_ = manager; }

    int getProgress() const { return progress_; }
    QString getText() const { return text_; }

    // Where the two buttons are drawn, in widget coordinates.
    QRect getStartButtonRect() const;
    QRect getPauseButtonRect() const;

signals:
    void startAll();
    void stopAll();
    void removeAll();

public slots:
    void handleTotalProgressChanged(int progress, int count, qint64 speed);
    // The list's counts; once known, the text says how many failed and claims success only
    // when every transfer is finished.
    void handleTransferCountsChanged(int count, int active, int finished, int failed);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    LayoutAnimationManager* layout_manager_ = nullptr;
    int progress_ = 0;
    QString text_;
    void composeText();

    int count_ = 0;
    qint64 speed_ = 0;
    // -1 until the list reported its counts.
    int active_ = -1;
    int finished_ = -1;
    int failed_ = -1;
    QPoint mouse_{-1, -1};
};

}  // namespace tarnvale::ui::views
