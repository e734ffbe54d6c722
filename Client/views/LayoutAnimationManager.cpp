/*
 * Lays out the main window's panels and slides them between positions with a Qt state machine. Two
 * parallel regions run at once: one decides which of the menu, mail and storage pages is centred,
 * the other whether the transfers list covers the pages. computeSizes turns the window size into
 * rectangles, updateLayout places the widgets for the current state at once, and updateStates
 * gives the states the same rectangles as targets, so resize must run before transitions can
 * animate to sensible positions. The set and toggle methods record the state, update the title or
 * expander button and emit the signal that drives a transition.
 */
#include "views/LayoutAnimationManager.h"

#include <QAbstractTransition>
#include <QIcon>
#include <QMainWindow>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalTransition>
#include <QState>
#include <QStateMachine>

#include "widgets/SelectedFileTableWidget.h"

namespace tarnvale::ui::views {

const QString LayoutAnimationManager::WINDOW_BASE_TITLE = QStringLiteral("Tarnvale Direct beta");
const QString LayoutAnimationManager::WINDOW_MAIL_TITLE = QStringLiteral(" | Send files to email");
const QString LayoutAnimationManager::WINDOW_STORAGE_TITLE =
    QStringLiteral(" | Upload files to storage");

namespace {

const int WELCOME_HEIGHT = 95;
const int TRANSFER_HEADER_HEIGHT = 40;

// The animation's parent is the group passed in, so that group owns it.
QPropertyAnimation* geometryAnimation(QWidget* target, QObject* parent) {
    auto* animation = new QPropertyAnimation(target, "geometry", parent);
    animation->setDuration(LayoutAnimationManager::ANIMATION_DURATION);
    return animation;
}

// Panels that were not found are null and are skipped here and in assign.
void place(QWidget* widget, const QRect& rect) {
    if (widget != nullptr) {
        widget->setGeometry(rect);
    }
}

void assign(QState* state, QWidget* widget, const QRect& rect) {
    if (widget != nullptr) {
        state->assignProperty(widget, "geometry", rect);
    }
}

}  // namespace

// Each panel is looked up by object name, and any name not found leaves its field null; every use
// below checks for that.
LayoutAnimationManager::Panels LayoutAnimationManager::panelsOf(QMainWindow* window) {
    auto find = [window](const char* name) {
        return window->findChild<QWidget*>(QLatin1String(name));
    };
    Panels panels;
    panels.window = window;
    panels.menu_bar = find("menuBar");
    panels.main_menu = find("mainMenuWrapper");
    panels.mail = find("mailTransferWrapper");
    panels.storage = find("storageTransferWrapper");
    panels.pages = find("pagesWrapper");
    panels.transfers = find("tranfersListWrapper");
    panels.welcome = find("welcomeBlockWrapper");
    panels.screen = find("screenWrapper");
    panels.expander_button =
        window->findChild<QPushButton*>(QStringLiteral("backButtonFromTransfers"));
    panels.send_table =
        window->findChild<SelectedFileTableWidget*>(QStringLiteral("sendFilesTable"));
    panels.storage_table =
        window->findChild<SelectedFileTableWidget*>(QStringLiteral("storageFilesTable"));
    return panels;
}

// The window becomes the parent, so the manager is destroyed with it.
LayoutAnimationManager::LayoutAnimationManager(QMainWindow* window)
    : LayoutAnimationManager(panelsOf(window), window) {}

LayoutAnimationManager::LayoutAnimationManager(const Panels& panels, QObject* parent)
    : QObject(parent), window_(panels.window), panels_(panels) {
    createStates();
}

LayoutAnimationManager::~LayoutAnimationManager() = default;

void LayoutAnimationManager::createStates() {
    states_ = new QStateMachine(this);
    // ParallelStates keeps the page region and the transfer region active together, each with its
    // own current state.
    root_state_ = new QState(QState::ParallelStates, states_);
    operation_root_state_ = new QState(root_state_);
    transfer_root_state_ = new QState(root_state_);

    menu_state_ = new QState(operation_root_state_);
    mail_state_ = new QState(operation_root_state_);
    storage_state_ = new QState(operation_root_state_);
    operation_root_state_->setInitialState(menu_state_);

    transfer_expanded_state_ = new QState(transfer_root_state_);
    transfer_collapsed_state_ = new QState(transfer_root_state_);
    transfer_root_state_->setInitialState(transfer_collapsed_state_);

    states_->setInitialState(root_state_);
    // The machine runs from the event loop on: a page or expander asked for before that would
    // be lost, so it is asked for again once the machine has entered its initial states.
    connect(states_, &QStateMachine::started, this, [this] {
        switch (page_state_) {
        case MAIL_PAGE:
            emit invokeMailState();
            break;
        case STORAGE_PAGE:
            emit invokeStorageState();
            break;
        // The menu is the initial page state, so it needs no signal.
        case MENU_PAGE:
            break;
        }
        // Collapsed is the initial transfer state, so only the expanded case is replayed.
        if (expander_state_ == EXPANDED) {
            emit invokeExpandedTransferState();
        }
    });

    // One group animates all three pages at once, so any page change slides every page to the
    // rectangles its target state assigns.
    auto* pages_group = new QParallelAnimationGroup(this);
    for (QWidget* page : {panels_.main_menu, panels_.mail, panels_.storage}) {
        if (page != nullptr) {
            pages_group->addAnimation(geometryAnimation(page, pages_group));
        }
    }
    // Turns one of this object's signals into a transition that runs the page group.
    const auto page_transition =
        [pages_group, this](QState* from, void (LayoutAnimationManager::*signal)(), QState* to) {
            from->addTransition(this, signal, to)->addAnimation(pages_group);
        };
    // Each page reaches the other two directly, which gives six transitions, one per ordered pair.
    page_transition(menu_state_, &LayoutAnimationManager::invokeMailState, mail_state_);
    page_transition(menu_state_, &LayoutAnimationManager::invokeStorageState, storage_state_);
    page_transition(mail_state_, &LayoutAnimationManager::invokeMenuState, menu_state_);
    page_transition(storage_state_, &LayoutAnimationManager::invokeMenuState, menu_state_);
    page_transition(storage_state_, &LayoutAnimationManager::invokeMailState, mail_state_);
    page_transition(mail_state_, &LayoutAnimationManager::invokeStorageState, storage_state_);

    // The transfers list and the pages wrapper move together: one slides in as the other slides
    // out.
    auto* transfers_group = new QParallelAnimationGroup(this);
    for (QWidget* panel : {panels_.transfers, panels_.pages}) {
        if (panel != nullptr) {
            transfers_group->addAnimation(geometryAnimation(panel, transfers_group));
        }
    }
    transfer_collapsed_state_
        ->addTransition(this, &LayoutAnimationManager::invokeExpandedTransferState,
                        transfer_expanded_state_)
        ->addAnimation(transfers_group);
    transfer_expanded_state_
        ->addTransition(this, &LayoutAnimationManager::invokeCollapsedTransferState,
                        transfer_collapsed_state_)
        ->addAnimation(transfers_group);

    // The table's columns are refitted each time its page becomes current.
    if (panels_.send_table != nullptr) {
        connect(mail_state_, &QState::entered, panels_.send_table,
                &SelectedFileTableWidget::fitColumns);
    }
    if (panels_.storage_table != nullptr) {
        connect(storage_state_, &QState::entered, panels_.storage_table,
                &SelectedFileTableWidget::fitColumns);
    }
}

// The order matters: the sizes come first, then the immediate placement, then the state targets
// that later transitions use.
void LayoutAnimationManager::resize(const QSize& size) {
    computeSizes(size);
    updateLayout();
    updateStates();
}

void LayoutAnimationManager::start() {
    states_->start();
}

void LayoutAnimationManager::computeSizes(const QSize& size) {
    width_ = size.width();
    height_ = size.height();
    welcome_height_ = WELCOME_HEIGHT;
    transfer_header_height_ = TRANSFER_HEADER_HEIGHT;
    // A missing menu bar counts as zero height.
    toolbar_height_ = panels_.menu_bar != nullptr ? panels_.menu_bar->height() : 0;
    // For an 800x600 window with a 25-pixel menu bar, the screen wrapper is 600-95-25 = 480 high
    // and a page is 480-40 = 440.
    screen_wrapper_height_ = height_ - welcome_height_ - toolbar_height_;
    page_height_ = screen_wrapper_height_ - transfer_header_height_;

    const int w = width_;
    const int p = page_height_;
    const int s = screen_wrapper_height_;
    // The pages lie on a horizontal strip one window width apart. With width 800, left_ starts at
    // x = -800, llleft_ at -1600, right_ at 800 and rrright_ at 1600.
    center_ = QRect(0, 0, w, p);
    left_ = QRect(-w, 0, w, p);
    llleft_ = QRect(-2 * w, 0, w, p);
    right_ = QRect(w, 0, w, p);
    rrright_ = QRect(2 * w, 0, w, p);
    top_ = QRect(0, -p, w, p);
    bottom_ = QRect(0, p, w, p);
    // Expanded transfers keep a 10-pixel gap at the top of the screen wrapper.
    transfer_expanded_ = QRect(0, 10, w, s - 10);
    welcome_wrapper_ = QRect(0, 0, w, welcome_height_);
    screen_wrapper_ = QRect(0, welcome_height_, w, s);
}

void LayoutAnimationManager::updateLayout() {
    switch (page_state_) {
        case MENU_PAGE:
            place(panels_.main_menu, center_);
            place(panels_.mail, left_);
            place(panels_.storage, right_);
            break;
        case MAIL_PAGE:
            place(panels_.main_menu, right_);
            place(panels_.mail, center_);
            place(panels_.storage, rrright_);
            break;
        case STORAGE_PAGE:
            place(panels_.main_menu, left_);
            place(panels_.mail, llleft_);
            place(panels_.storage, center_);
            break;
    }
    // Collapsed puts the transfers one page height below the pages; expanded moves the pages up
    // out of view.
    if (expander_state_ == COLLAPSED) {
        place(panels_.pages, center_);
        place(panels_.transfers, bottom_);
    } else {
        place(panels_.pages, top_);
        place(panels_.transfers, center_);
    }
    place(panels_.welcome, welcome_wrapper_);
    place(panels_.screen, screen_wrapper_);
}

// Run on every resize, so transitions move panels to rectangles for the current size.
void LayoutAnimationManager::updateStates() {
    assign(menu_state_, panels_.main_menu, center_);
    assign(menu_state_, panels_.mail, left_);
    assign(menu_state_, panels_.storage, right_);

    assign(mail_state_, panels_.main_menu, right_);
    assign(mail_state_, panels_.mail, center_);
    assign(mail_state_, panels_.storage, rrright_);

    assign(storage_state_, panels_.main_menu, left_);
    assign(storage_state_, panels_.mail, llleft_);
    assign(storage_state_, panels_.storage, center_);

    assign(transfer_expanded_state_, panels_.pages, top_);
    assign(transfer_expanded_state_, panels_.transfers, transfer_expanded_);

    assign(transfer_collapsed_state_, panels_.pages, center_);
    assign(transfer_collapsed_state_, panels_.transfers, bottom_);
}

void LayoutAnimationManager::setTitle(const QString& title) {
    if (window_ != nullptr) {
        window_->setWindowTitle(title);
    }
}

void LayoutAnimationManager::setMenuState() {
    page_state_ = MENU_PAGE;
    setTitle(WINDOW_BASE_TITLE);
    // The signal changes the state only once the machine is running; before that, the started
    // handler replays page_state_.
    emit invokeMenuState();
}

void LayoutAnimationManager::setMailState() {
    page_state_ = MAIL_PAGE;
    setTitle(WINDOW_BASE_TITLE + WINDOW_MAIL_TITLE);
    emit invokeMailState();
}

void LayoutAnimationManager::setStorageState() {
    page_state_ = STORAGE_PAGE;
    setTitle(WINDOW_BASE_TITLE + WINDOW_STORAGE_TITLE);
    emit invokeStorageState();
}

void LayoutAnimationManager::setExpanded() {
    expander_state_ = EXPANDED;
    if (panels_.expander_button != nullptr) {
        // The button's text and icon describe what a click will do next.
        panels_.expander_button->setText(QStringLiteral("close"));
        panels_.expander_button->setIcon(QIcon(QStringLiteral(":/common/images/down.png")));
    }
    emit invokeExpandedTransferState();
}

void LayoutAnimationManager::setCollapsed() {
    expander_state_ = COLLAPSED;
    if (panels_.expander_button != nullptr) {
        panels_.expander_button->setText(QStringLiteral("show"));
        panels_.expander_button->setIcon(QIcon(QStringLiteral(":/common/images/up.png")));
    }
    emit invokeCollapsedTransferState();
}

// Any state other than EXPANDED leads to expanding.
void LayoutAnimationManager::toggleExpander() {
    if (expander_state_ == EXPANDED) {
        setCollapsed();
    } else {
        setExpanded();
    }
}

}  // namespace tarnvale::ui::views
