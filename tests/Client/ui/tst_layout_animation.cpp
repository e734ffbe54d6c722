/*
 * Drives LayoutAnimationManager over a hand-built widget tree and checks the geometry it gives
 * each panel. Window builds the panels nested as the main window's form does and hands them over
 * as a Panels struct. init creates a manager over them at 600 × 500 and starts it. The tests cover
 * the computed rectangles, the starting placement, and page and expander transitions, where the
 * state changes at once and the panels arrive by animation. Further tests cover resizing, which
 * places panels at once, fitting a form's table on entry, the decorative widgets, and a second
 * constructor that finds the panels by object name in a QMainWindow.
 */
#include <QHeaderView>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

#include "views/LayoutAnimationManager.h"
#include "widgets/SelectedFileTableWidget.h"
#include "widgets/TransparentWidget.h"
#include "widgets/WelcomePanelWidget.h"

using tarnvale::ui::views::COLLAPSED;
using tarnvale::ui::views::EXPANDED;
using tarnvale::ui::views::LayoutAnimationManager;
using tarnvale::ui::views::MAIL_PAGE;
using tarnvale::ui::views::MENU_PAGE;
using tarnvale::ui::views::SelectedFileTableWidget;
using tarnvale::ui::views::STORAGE_PAGE;

// The main window's panels, nested as in its form: a menu bar, the welcome banner and the
// screen area holding the pages and the transfers list.
struct Window {
    QWidget window;
    QWidget* menu_bar = new QWidget(&window);
    QWidget* welcome = new tarnvale::ui::widgets::WelcomePanelWidget(&window);
    QWidget* screen = new QWidget(&window);
    QWidget* pages = new QWidget(screen);
    QWidget* main_menu = new QWidget(pages);
    QWidget* mail = new QWidget(pages);
    QWidget* storage = new QWidget(pages);
    QWidget* transfers = new tarnvale::ui::widgets::TransparentWidget(screen);
    QPushButton* expander = new QPushButton(QStringLiteral("show"), transfers);
    SelectedFileTableWidget* send_table = new SelectedFileTableWidget(mail);
    SelectedFileTableWidget* storage_table = new SelectedFileTableWidget(storage);

    // The fixed 20 px menu bar is subtracted from the height with the 95 px banner: 500 − 95 − 20
    // = 385 for the screen area.
    Window() { menu_bar->setFixedHeight(20); }

    LayoutAnimationManager::Panels panels() {
        LayoutAnimationManager::Panels p;
        p.window = &window;
        p.menu_bar = menu_bar;
        p.main_menu = main_menu;
        p.mail = mail;
        p.storage = storage;
        p.pages = pages;
        p.transfers = transfers;
        p.welcome = welcome;
        p.screen = screen;
        p.expander_button = expander;
        p.send_table = send_table;
        p.storage_table = storage_table;
        return p;
    }
};

class TestLayoutAnimation : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rectanglesOf600x500();
    void startPlacesMenuAndCollapsedList();
    void pageSwitchesAnimate_data();
    void pageSwitchesAnimate();
    void sameStateTwiceOnlySetsTitle();
    void expanderSlidesTheList();
    void resizeJumpsAndLaterTransitionsUseNewSize();
    void enteringAFormFitsItsTable();
    void decorativeWidgets();
    void panelsFoundInMainWindowByName();

private:
    void expectPages(const QRect& menu, const QRect& mail, const QRect& storage);

    std::unique_ptr<Window> w_;
    std::unique_ptr<LayoutAnimationManager> manager_;
};

void TestLayoutAnimation::init() {
    w_ = std::make_unique<Window>();
    // No parent, so manager_ owns the manager and cleanup deletes it before the widgets it moves.
    manager_ = std::make_unique<LayoutAnimationManager>(w_->panels(), nullptr);
    w_->window.resize(600, 500);
    // The rectangles come from the size passed here. The window's own resize does not set them, as
    // the by-name test shows by never resizing its window.
    manager_->resize(QSize(600, 500));
    manager_->start();
    // Lets the placement done by start take effect before the tests read geometry.
    QCoreApplication::processEvents();
}

void TestLayoutAnimation::cleanup() {
    manager_.reset();
    w_.reset();
}

void TestLayoutAnimation::expectPages(const QRect& menu, const QRect& mail, const QRect& storage) {
    QTRY_COMPARE(w_->main_menu->geometry(), menu);
    QTRY_COMPARE(w_->mail->geometry(), mail);
    QTRY_COMPARE(w_->storage->geometry(), storage);
}

void TestLayoutAnimation::rectanglesOf600x500() {
    // Each page rectangle is the screen height less 40: 385 − 40 = 345. Side positions step by the
    // full width of 600, and top and bottom step by 345.
    QCOMPARE(manager_->getCenter(), QRect(0, 0, 600, 345));
    QCOMPARE(manager_->getLeft(), QRect(-600, 0, 600, 345));
    QCOMPARE(manager_->getLlleft(), QRect(-1200, 0, 600, 345));
    QCOMPARE(manager_->getRight(), QRect(600, 0, 600, 345));
    QCOMPARE(manager_->getRrright(), QRect(1200, 0, 600, 345));
    QCOMPARE(manager_->getTop(), QRect(0, -345, 600, 345));
    QCOMPARE(manager_->getBottom(), QRect(0, 345, 600, 345));
    // The expanded list starts 10 px down and is 10 px shorter than the screen area: 385 − 10 =
    // 375.
    QCOMPARE(manager_->getTransferExpanded(), QRect(0, 10, 600, 375));
    QCOMPARE(manager_->getWelcomeWrapper(), QRect(0, 0, 600, 95));
    QCOMPARE(manager_->getScreenWrapper(), QRect(0, 95, 600, 385));
}

void TestLayoutAnimation::startPlacesMenuAndCollapsedList() {
    QCOMPARE(manager_->getPageState(), MENU_PAGE);
    QCOMPARE(manager_->getExpanderState(), COLLAPSED);
    // At start, mail waits one width to the left and storage one width to the right of the menu.
    expectPages(QRect(0, 0, 600, 345), QRect(-600, 0, 600, 345), QRect(600, 0, 600, 345));
    QCOMPARE(w_->pages->geometry(), QRect(0, 0, 600, 345));
    // Collapsed, the list sits just below the pages, at y = 345.
    QCOMPARE(w_->transfers->geometry(), QRect(0, 345, 600, 345));
    QCOMPARE(w_->welcome->geometry(), QRect(0, 0, 600, 95));
    QCOMPARE(w_->screen->geometry(), QRect(0, 95, 600, 385));
}

void TestLayoutAnimation::pageSwitchesAnimate_data() {
    QTest::addColumn<QList<int>>("path");  // pages visited after the menu
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QRect>("menu");
    QTest::addColumn<QRect>("mail");
    QTest::addColumn<QRect>("storage");
    // Named positions, with llleft and rrright two widths away from the centre.
    const QRect center(0, 0, 600, 345), left(-600, 0, 600, 345), llleft(-1200, 0, 600, 345),
        right(600, 0, 600, 345), rrright(1200, 0, 600, 345);
    // On the mail page the menu moves right and storage goes two widths right. The storage page
    // mirrors this, and switching straight between the two ends in the same placement as coming
    // from the menu.
    QTest::newRow("menu to mail") << QList<int>{MAIL_PAGE} << int(MAIL_PAGE)
                                  << "Tarnvale Direct beta | Send files to email" << right << center
                                  << rrright;
    QTest::newRow("menu to storage")
        << QList<int>{STORAGE_PAGE} << int(STORAGE_PAGE)
        << "Tarnvale Direct beta | Upload files to storage" << left << llleft << center;
    QTest::newRow("mail straight to storage")
        << QList<int>{MAIL_PAGE, STORAGE_PAGE} << int(STORAGE_PAGE)
        << "Tarnvale Direct beta | Upload files to storage" << left << llleft << center;
    QTest::newRow("storage straight to mail")
        << QList<int>{STORAGE_PAGE, MAIL_PAGE} << int(MAIL_PAGE)
        << "Tarnvale Direct beta | Send files to email" << right << center << rrright;
    // Returning to the menu restores the starting placement.
    QTest::newRow("mail back to menu") << QList<int>{MAIL_PAGE, MENU_PAGE} << int(MENU_PAGE)
                                       << "Tarnvale Direct beta" << center << left << right;
}

void TestLayoutAnimation::pageSwitchesAnimate() {
    QFETCH(QList<int>, path);
    QFETCH(int, page);
    QFETCH(QString, title);
    QFETCH(QRect, menu);
    QFETCH(QRect, mail);
    QFETCH(QRect, storage);
    for (int step : path) {
        const QRect menu_before = w_->main_menu->geometry();
        switch (step) {
            case MENU_PAGE:
                manager_->setMenuState();
                break;
            case MAIL_PAGE:
                manager_->setMailState();
                break;
            case STORAGE_PAGE:
                manager_->setStorageState();
                break;
        }
        // The state changes at once; the panels follow by animation.
        QCOMPARE(int(manager_->getPageState()), step);
        // Right after the call nothing has moved yet, so the switch never jumps.
        QCOMPARE(w_->main_menu->geometry(), menu_before);
        // The fixed wait covers the animation, and QTRY then allows extra event-loop time for the
        // last frame.
        QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
        QTRY_VERIFY(w_->main_menu->geometry() != menu_before);
    }
    QCOMPARE(int(manager_->getPageState()), page);
    QCOMPARE(w_->window.windowTitle(), title);
    expectPages(menu, mail, storage);
    // The transfers region did not move.
    QCOMPARE(w_->pages->geometry(), QRect(0, 0, 600, 345));
    QCOMPARE(w_->transfers->geometry(), QRect(0, 345, 600, 345));
}

void TestLayoutAnimation::sameStateTwiceOnlySetsTitle() {
    manager_->setMailState();
    // Waiting for the full animation makes the second call land on a finished state.
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    expectPages(QRect(600, 0, 600, 345), QRect(0, 0, 600, 345), QRect(1200, 0, 600, 345));
    w_->window.setWindowTitle(QStringLiteral("changed"));
    // A repeat call restores the title but neither moves the mail panel nor changes the state.
    manager_->setMailState();
    QCOMPARE(w_->window.windowTitle(),
             QStringLiteral("Tarnvale Direct beta | Send files to email"));
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    QCOMPARE(w_->mail->geometry(), QRect(0, 0, 600, 345));
    QCOMPARE(manager_->getPageState(), MAIL_PAGE);
}

void TestLayoutAnimation::expanderSlidesTheList() {
    // No icon is set before the first toggle.
    QVERIFY(w_->expander->icon().isNull());
    manager_->toggleExpander();
    QCOMPARE(manager_->getExpanderState(), EXPANDED);
    QCOMPARE(w_->expander->text(), QStringLiteral("close"));
    QVERIFY(!w_->expander->icon().isNull());
    // QIcon has no equality, so the images of 16 px pixmaps are compared instead. The icon is the
    // down arrow when expanded and the up arrow when collapsed.
    QCOMPARE(w_->expander->icon().pixmap(16).toImage(),
             QIcon(":/common/images/down.png").pixmap(16).toImage());
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    // Expanding slides the pages wrapper up to the top rectangle while the list takes the expanded
    // one.
    QTRY_COMPARE(w_->pages->geometry(), QRect(0, -345, 600, 345));
    QTRY_COMPARE(w_->transfers->geometry(), QRect(0, 10, 600, 375));
    // The pages region did not move.
    QCOMPARE(w_->main_menu->geometry(), QRect(0, 0, 600, 345));

    manager_->toggleExpander();
    QCOMPARE(manager_->getExpanderState(), COLLAPSED);
    QCOMPARE(w_->expander->text(), QStringLiteral("show"));
    QCOMPARE(w_->expander->icon().pixmap(16).toImage(),
             QIcon(":/common/images/up.png").pixmap(16).toImage());
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    QTRY_COMPARE(w_->pages->geometry(), QRect(0, 0, 600, 345));
    QTRY_COMPARE(w_->transfers->geometry(), QRect(0, 345, 600, 345));

    // Collapsing a collapsed list changes nothing.
    manager_->setCollapsed();
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    QCOMPARE(w_->transfers->geometry(), QRect(0, 345, 600, 345));
}

void TestLayoutAnimation::resizeJumpsAndLaterTransitionsUseNewSize() {
    manager_->setMailState();
    manager_->setExpanded();
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    QTRY_COMPARE(w_->mail->geometry(), QRect(0, 0, 600, 345));
    QTRY_COMPARE(w_->transfers->geometry(), QRect(0, 10, 600, 375));

    // 800 x 600: S = 485, P = 445.
    manager_->resize(QSize(800, 600));
    // A resize places everything at once in the current states, without waiting: mail at the
    // centre, the menu one width of 800 to the right and storage at 1600.
    QCOMPARE(w_->mail->geometry(), QRect(0, 0, 800, 445));
    QCOMPARE(w_->main_menu->geometry(), QRect(800, 0, 800, 445));
    QCOMPARE(w_->storage->geometry(), QRect(1600, 0, 800, 445));
    QCOMPARE(w_->pages->geometry(), QRect(0, -445, 800, 445));
    // Right after the resize, the expanded list sits at y 0 with the page height of 445, not at
    // the 10 px offset that an animated expand gives.
    QCOMPARE(w_->transfers->geometry(), QRect(0, 0, 800, 445));
    QCOMPARE(w_->screen->geometry(), QRect(0, 95, 800, 485));

    manager_->setStorageState();
    manager_->setCollapsed();
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    // The next transitions use the new size: storage at the centre, the menu at −800, mail at
    // −1600, and the collapsed list at y 445.
    expectPages(QRect(-800, 0, 800, 445), QRect(-1600, 0, 800, 445), QRect(0, 0, 800, 445));
    QTRY_COMPARE(w_->transfers->geometry(), QRect(0, 445, 800, 445));
}

void TestLayoutAnimation::enteringAFormFitsItsTable() {
    // The tables are given different widths, so the two fitted name columns differ.
    w_->send_table->resize(700, 200);
    w_->storage_table->resize(500, 200);
    w_->send_table->setColumnWidth(0, 40);
    w_->storage_table->setColumnWidth(0, 40);
    // The name column takes what the frame, the row numbers and the other columns leave
    // (at most width - 352), so the table needs no horizontal scroll bar.
    auto name_room = [](QTableWidget* table) {
        // The 350 px are the other two columns, 100 + 250. The frame on both sides, the row-number
        // header and the vertical scroll bar are also removed when they are visible. For the 700
        // px table the result is at most 700 − 352 = 348.
        int room = table->width() - 2 * table->frameWidth() - 350;
        if (table->verticalHeader()->isVisible()) room -= table->verticalHeader()->width();
        if (table->verticalScrollBar()->isVisible()) room -= table->verticalScrollBar()->width();
        return qMin(table->width() - 352, room);
    };
    manager_->setMailState();
    QTRY_COMPARE(w_->send_table->columnWidth(0), name_room(w_->send_table));
    QCOMPARE(w_->send_table->columnWidth(1), 100);
    QCOMPARE(w_->send_table->columnWidth(2), 250);
    // Entering the mail page leaves the storage table's 40 px column alone.
    QCOMPARE(w_->storage_table->columnWidth(0), 40);
    manager_->setStorageState();
    // The storage table is 500 px, so its limit is 148, and the name column never drops below 120.
    QTRY_COMPARE(w_->storage_table->columnWidth(0), qMax(120, name_room(w_->storage_table)));
}

void TestLayoutAnimation::decorativeWidgets() {
    // The list is see-through: no system background is painted behind it.
    QVERIFY(w_->transfers->testAttribute(Qt::WA_NoSystemBackground));
    // The banner tiles its strip over the whole width and puts the logo at the left.
    w_->welcome->resize(700, 95);
    const QImage image = w_->welcome->grab().toImage();
    const QImage tile(":/common/images/app_logo_bg.png");
    const QImage logo(":/common/images/tarnvalelogo.png");
    // The pixels at the right edge, both mid-height and on the bottom row, match the tile, so the
    // strip reaches all 700 px of width.
    QCOMPARE(image.pixelColor(699, 50), tile.pixelColor(10, 50));
    QCOMPARE(image.pixelColor(699, 94), tile.pixelColor(10, 94));
    // A point 30 px inside the logo, which is placed from x 10 and centred vertically in the 95 px
    // banner, differs from the tile, so the logo is drawn over it.
    QVERIFY(image.pixelColor(10 + 30, (95 - logo.height()) / 2 + 30) != tile.pixelColor(10, 50));
}

// Built from the window alone, the manager finds its panels by object name, so these names must
// match exactly as written, including their spelling.
void TestLayoutAnimation::panelsFoundInMainWindowByName() {
    QMainWindow window;
    auto* central = new QWidget(&window);
    window.setCentralWidget(central);
    auto named = [](QWidget* widget, const char* name) {
        widget->setObjectName(QLatin1String(name));
        return widget;
    };
    named(window.menuBar(), "menuBar");
    named(new QWidget(central), "welcomeBlockWrapper");
    QWidget* screen = named(new QWidget(central), "screenWrapper");
    QWidget* pages = named(new QWidget(screen), "pagesWrapper");
    QWidget* menu = named(new QWidget(pages), "mainMenuWrapper");
    QWidget* mail = named(new QWidget(pages), "mailTransferWrapper");
    named(new QWidget(pages), "storageTransferWrapper");
    QWidget* transfers = named(new QWidget(screen), "tranfersListWrapper");
    auto* button =
        static_cast<QPushButton*>(named(new QPushButton(transfers), "backButtonFromTransfers"));
    // A 24 px menu bar here, against 20 in Window, shows that the manager reads the real bar
    // height.
    window.menuBar()->setFixedHeight(24);

    // The window is the parent and deletes the manager, as the parent check confirms.
    auto* manager = new LayoutAnimationManager(&window);
    QCOMPARE(manager->parent(), &window);
    manager->resize(QSize(700, 550));
    manager->start();
    // S = 550 - 95 - 24 = 431, P = 391.
    QCOMPARE(menu->geometry(), QRect(0, 0, 700, 391));
    QCOMPARE(mail->geometry(), QRect(-700, 0, 700, 391));
    QCOMPARE(screen->geometry(), QRect(0, 95, 700, 431));
    manager->setMailState();
    QCOMPARE(window.windowTitle(), QStringLiteral("Tarnvale Direct beta | Send files to email"));
    manager->setExpanded();
    // Expanding relabels the back button found by name, just as it relabels the expander in
    // Window.
    QCOMPARE(button->text(), QStringLiteral("close"));
    QTest::qWait(LayoutAnimationManager::ANIMATION_DURATION);
    QTRY_COMPARE(mail->geometry(), QRect(0, 0, 700, 391));
    // The expanded list is 431 − 10 = 421 tall, offset 10 px down.
    QTRY_COMPARE(transfers->geometry(), QRect(0, 10, 700, 421));
}

QTEST_MAIN(TestLayoutAnimation)
#include "tst_layout_animation.moc"
