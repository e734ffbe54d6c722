#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

class QMainWindow;
class QPushButton;
class QState;
class QStateMachine;
class QWidget;

namespace tarnvale::ui::views {

class SelectedFileTableWidget;

enum PageStates { MENU_PAGE = 0, MAIL_PAGE = 1, STORAGE_PAGE = 2 };
enum ExpanderStates { COLLAPSED = 0, EXPANDED = 1 };

// Places the main window's panels: three pages side by side that slide horizontally (menu,
// mail form, storage form) and the transfers list that slides up over the pages or down out
// of sight. Page and expander are two regions of one parallel state machine whose
// transitions animate the panels' geometry for ANIMATION_DURATION ms.
class LayoutAnimationManager : public QObject {
    Q_OBJECT

public:
    static constexpr int ANIMATION_DURATION = 200;
    static const QString WINDOW_BASE_TITLE;
    static const QString WINDOW_MAIL_TITLE;
    static const QString WINDOW_STORAGE_TITLE;

    // The widgets the manager moves. The main window's form supplies them by object name.
    struct Panels {
        QWidget* window = nullptr;               // gets the titles
        QWidget* menu_bar = nullptr;             // its height is taken from the window's height
        QWidget* main_menu = nullptr;            // mainMenuWrapper
        QWidget* mail = nullptr;                 // mailTransferWrapper
        QWidget* storage = nullptr;              // storageTransferWrapper
        QWidget* pages = nullptr;                // pagesWrapper
        QWidget* transfers = nullptr;            // tranfersListWrapper
        QWidget* welcome = nullptr;              // welcomeBlockWrapper
        QWidget* screen = nullptr;               // screenWrapper
        QPushButton* expander_button = nullptr;  // backButtonFromTransfers
        SelectedFileTableWidget* send_table = nullptr;     // sendFilesTable
        SelectedFileTableWidget* storage_table = nullptr;  // storageFilesTable
    };

    // Takes the panels from the main window's form, found by their object names; the
    // manager becomes a child of the window.
    explicit LayoutAnimationManager(QMainWindow* window);
    LayoutAnimationManager(const Panels& panels, QObject* parent);
    ~LayoutAnimationManager() override;

    void resize(const QSize& size);
    void start();

    PageStates getPageState() const { return page_state_; }
    ExpanderStates getExpanderState() const { return expander_state_; }

    // The computed rectangles (valid after resize()).
    QRect getCenter() const { return center_; }
    QRect getLeft() const { return left_; }
    QRect getLlleft() const { return llleft_; }
    QRect getRight() const { return right_; }
    QRect getRrright() const { return rrright_; }
    QRect getTop() const { return top_; }
    QRect getBottom() const { return bottom_; }
    QRect getTransferExpanded() const { return transfer_expanded_; }
    QRect getWelcomeWrapper() const { return welcome_wrapper_; }
    QRect getScreenWrapper() const { return screen_wrapper_; }

signals:
    void invokeMenuState();
    void invokeMailState();
    void invokeStorageState();
    void invokeExpandedTransferState();
    void invokeCollapsedTransferState();

public slots:
    void setMenuState();
    void setMailState();
    void setStorageState();
    void setExpanded();
    void setCollapsed();
    void toggleExpander();

private:
    static Panels panelsOf(QMainWindow* window);

    void createStates();
    void computeSizes(const QSize& size);
    void updateLayout();
    void updateStates();
    void setTitle(const QString& title);

    QWidget* window_ = nullptr;
    Panels panels_;

    PageStates page_state_ = MENU_PAGE;
    ExpanderStates expander_state_ = COLLAPSED;

    QStateMachine* states_ = nullptr;
    QState* root_state_ = nullptr;
    QState* operation_root_state_ = nullptr;
    QState* menu_state_ = nullptr;
    QState* mail_state_ = nullptr;
    QState* storage_state_ = nullptr;
    QState* transfer_root_state_ = nullptr;
    QState* transfer_expanded_state_ = nullptr;
    QState* transfer_collapsed_state_ = nullptr;

    int width_ = 0;
    int height_ = 0;
    int welcome_height_ = 0;
    int transfer_header_height_ = 0;
    int toolbar_height_ = 0;
    int screen_wrapper_height_ = 0;
    int page_height_ = 0;

    QRect center_;
    QRect left_;
    QRect llleft_;
    QRect right_;
    QRect rrright_;
    QRect top_;
    QRect bottom_;
    QRect transfer_expanded_;
    QRect welcome_wrapper_;
    QRect screen_wrapper_;
};

}  // namespace tarnvale::ui::views
