/*
 * Tests the transfer list and its companions: the row delegate's texts, icons and button areas,
 * the info bar's text and remaining-time format, the details dialog, the header's summary text and
 * its start and stop areas. Items come from the Files fixture, and makeItem drives each into a
 * named State through the item's setters, so the static text and icon helpers can be checked
 * without a view. Mouse tests add items to a shown UploadingsTableWidget and click at
 * buttonCentre, which places clicks with the delegate's own button geometry. Items never handed to
 * a view sit in loose_ until cleanup deletes them.
 */
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "TransferFixtures.h"
#include "transfers/TransfersListModel.h"
#include "views/TotalProgressWidget.h"
#include "views/TransferDelegate.h"
#include "views/TransferDetailsDialog.h"
#include "views/TransferInfoWidget.h"
#include "views/UploadingsTableWidget.h"

using fixtures::Files;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::views::TotalProgressWidget;
using tarnvale::ui::views::TransferDelegate;
using tarnvale::ui::views::TransferDetailsDialog;
using tarnvale::ui::views::TransferInfoWidget;
using tarnvale::ui::views::UploadingsTableWidget;

// Lets QSignalSpy arguments be read back with value<AbstractTransferItem*>() in the removal and
// click tests.
Q_DECLARE_METATYPE(AbstractTransferItem*)

namespace {

// 1048576 bytes. The size figures in the expected texts are worked from it.
const qint64 MIB = 1024 * 1024;

// Named states that makeItem can build. The data tables pass them as int, and the tests cast back
// with State(state).
enum class State {
    Running,
    Preparing40,
    FinishedMail,
    FinishedStorage,
    Error,
    ErrorPreparing,
    FinishedPreparing,
    EmptyFiles,
    Paused,
    StorageOfThree,
    NoSubject
};

// Makes an item of the given state; the caller owns it.
AbstractTransferItem* makeItem(Files* files, State state) {
    switch (state) {
        case State::Running: {
            // Two files of half a MiB each make 1 MiB in total.
            auto* item = files->mailItem(QStringLiteral("Report"), {MIB / 2, MIB / 2});
            item->setRunningFlag(true);
            // 393216 bytes (384 KB) of 1048576 is 37.5%, shown as 38%. The second argument is the
            // speed shown as "25 KB/sec".
            item->setProgress(MIB / 4 + MIB / 8, 25);
            return item;
        }
        case State::Preparing40: {
            auto* item = files->mailItem(QStringLiteral("Report"), {MIB});
            item->setRunningFlag(true);
            // Preparing at 40% with nothing uploaded yet, so the texts read 0% and 0 KB/sec behind
            // a "[Preparing 40%]" prefix.
            item->setPreparing(40);
            return item;
        }
        case State::FinishedMail: {
            auto* item = files->mailItem(QStringLiteral("Report"), {1000});
            item->setFinished();
            return item;
        }
        case State::FinishedStorage: {
            auto* item = files->storageItem(QStringLiteral("Docs"), {1000});
            item->setFinished();
            return item;
        }
        case State::Error: {
            auto* item = files->storageItem(QStringLiteral("Docs"), {MIB});
            // 314571 bytes are uploaded before the error. Once the error is raised, its message
            // alone becomes the row text.
            item->setProgress(MIB / 10 * 3, 0);
            item->handleUploadingError(QStringLiteral("Disk quota exceeded"));
            return item;
        }
        case State::ErrorPreparing: {
            auto* item = files->mailItem(QStringLiteral("Report"), {MIB});
            // The error is raised while preparing at 70%. The text still shows only the error
            // message, and the icon is the mail error icon.
            item->setPreparing(70);
            item->handleUploadingError(QStringLiteral("Disk quota exceeded"));
            return item;
        }
        case State::FinishedPreparing: {
            auto* item = files->mailItem(QStringLiteral("Report"), {1000});
            item->setFinished();
            // Preparing is set after finishing, so the row shows both the "[Preparing 100%]"
            // prefix and the sent message.
            item->setPreparing(100);
            return item;
        }
        case State::EmptyFiles: {
            // One zero-byte file checks that 0 of 0 bytes gives 0% rather than a division by zero.
            auto* item = files->storageItem(QStringLiteral("Docs"), {0});
            item->setRunningFlag(true);
            return item;
        }
        case State::Paused: {
            auto* item = files->mailItem(QStringLiteral("Report"), {MIB / 2, MIB / 2});
            item->setRunningFlag(true);
            item->setProgress(MIB / 4 + MIB / 8, 25);
            // Progress is recorded while running and the flag is then cleared, which the texts
            // show as "Paused:".
            item->setRunningFlag(false);
            return item;
        }
        case State::StorageOfThree:
            // Never started: three 10-byte files give a 30-byte total and the "file0.bin and 2
            // more" wording.
            return files->storageItem(QStringLiteral("Docs"), {10, 10, 10});
        case State::NoSubject: {
            auto* item = files->mailItem(QString(), {1000});
            item->setFinished();
            return item;
        }
    }
    // Reached only for a value outside the cases above.
    return nullptr;
}

// Runs the action while a modal dialog opens, hands the dialog to the check, then closes it.
void whileModal(const std::function<void()>& action, const std::function<void(QWidget*)>& check) {
    bool seen = false;
    // The timer is queued before the action. A dialog opened with its own event loop lets it fire
    // while the dialog is up, so check sees the dialog and close ends it, which makes the action
    // return.
    QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        seen = modal != nullptr;
        if (modal != nullptr) {
            check(modal);
            modal->close();
        }
    });
    action();
    // If nothing modal was active when the timer fired, seen stays false and the test fails here.
    QVERIFY2(seen, "no modal dialog opened");
}

}  // namespace

class TestTransferViews : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rowText_data();
    void rowText();
    void barText_data();
    void barText();
    void remainingTime_data();
    void remainingTime();
    void icons_data();
    void icons();

    void actionButtonActsOnItem_data();
    void actionButtonActsOnItem();
    void finishedRowHasNoActionButton();
    void detailsButtonShowsFiles();
    void removeButtonDropsRunningTransfer();
    void clickOnScrolledListHitsTheClickedRow();
    void removeAllAndStartStopAll();

    void headerText_data();
    void headerText();
    void headerCounts_data();
    void headerCounts();
    void headerFollowsTheList();
    void linkShownAndCopied();
    void pausedRowFollowsChunkState();
    void headerButtons();
    void infoBarFollowsItsItemOnly();

private:
    std::unique_ptr<Files> files_;
    std::unique_ptr<UploadingsTableWidget> view_;
    // Cleanup deletes these items only after the view is gone.
    QList<AbstractTransferItem*> loose_;  // items not handed to a view

    void showView(int width = 600, int height = 260);
    QPoint buttonCentre(int row, int button) const;
};

void TestTransferViews::init() {
    files_ = std::make_unique<Files>();
    view_ = std::make_unique<UploadingsTableWidget>();
    // Keeps the model's cache file inside the fixture's directory rather than a shared location.
    view_->getModel()->setCacheFilePath(files_->path() + QStringLiteral("/tarnvale.cache"));
}

void TestTransferViews::cleanup() {
    // The view goes first, then the loose items, then the fixture whose files the items refer to.
    view_.reset();
    qDeleteAll(loose_);
    loose_.clear();
    files_.reset();
}

void TestTransferViews::showView(int width, int height) {
    view_->resize(width, height);
    view_->show();
    // Waits for exposure, so the row rectangles used by buttonCentre are real before any click.
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
}

QPoint TestTransferViews::buttonCentre(int row, int button) const {
    // Button rectangles come from TransferDelegate relative to a row of the given width, then move
    // to the row's position in the viewport. In these tests button 0 is the action, 1 the details
    // and 2 the remove button.
    const QRect row_rect = view_->visualRect(view_->model()->index(row, 0));
    return TransferDelegate::getButtonRect(row_rect.width(), button)
        .translated(row_rect.topLeft())
        .center();
}

void TestTransferViews::rowText_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("running") << int(State::Running)
                             << "Subject: \"Report\". 384.0 KB of 1.0 MB uploaded (38%), 25 KB/sec";
    QTest::newRow("preparing at 40%")
        << int(State::Preparing40)
        << "[Preparing 40%] Subject: \"Report\". 0.0 byte(s) of 1.0 MB uploaded (0%), 0 KB/sec";
    QTest::newRow("finished mail")
        << int(State::FinishedMail) << "Subject: \"Report\". File successfully sent.";
    QTest::newRow("finished storage") << int(State::FinishedStorage)
                                      << "Folder: \"Docs\", file0.bin. File successfully uploaded.";
    QTest::newRow("finished while status is preparation")
        << int(State::FinishedPreparing)
        << "[Preparing 100%] Subject: \"Report\". File successfully sent.";
    QTest::newRow("error") << int(State::Error) << "Disk quota exceeded";
    QTest::newRow("error while preparing") << int(State::ErrorPreparing) << "Disk quota exceeded";
    QTest::newRow("empty files: 0%, no division by zero")
        << int(State::EmptyFiles)
        << "Folder: \"Docs\", file0.bin. 0.0 byte(s) of 0.0 byte(s) uploaded (0%), 0 KB/sec";
    QTest::newRow("paused") << int(State::Paused)
                            << "Subject: \"Report\". Paused: 384.0 KB of 1.0 MB uploaded (38%)";
    QTest::newRow("storage of three files")
        << int(State::StorageOfThree)
        << "Folder: \"Docs\", file0.bin and 2 more. 0.0 byte(s) of 30.0 byte(s) uploaded (0%), "
           "0 KB/sec";
    QTest::newRow("no subject") << int(State::NoSubject)
                                << "Subject: (no subject). File successfully sent.";
}

void TestTransferViews::rowText() {
    QFETCH(int, state);
    QFETCH(QString, text);
    AbstractTransferItem* item = makeItem(files_.get(), State(state));
    loose_ << item;
    // Checks the pure text helper, so no view is needed and the item stays in loose_.
    QCOMPARE(TransferDelegate::getItemText(item), text);
}

void TestTransferViews::barText_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    // 640 KiB left at 25 bytes/ms: 26 s.
    QTest::newRow("running")
        << int(State::Running)
        << "Subject: \"Report\". 384.0 KB of 1.0 MB uploaded (38%), 25 KB/sec, 26 sec)";
    // With speed 0, the remaining time is "-" inside the bar text.
    QTest::newRow("preparing")
        << int(State::Preparing40)
        << "[Preparing 40%] Subject: \"Report\". 0.0 byte(s) of 1.0 MB uploaded "
           "(0%), 0 KB/sec, -)";
    QTest::newRow("finished") << int(State::FinishedMail)
                              << "Subject: \"Report\". File successfully sent.";
    // Errors show the message alone, as in the row text.
    QTest::newRow("error") << int(State::Error) << "Disk quota exceeded";
}

void TestTransferViews::barText() {
    QFETCH(int, state);
    QFETCH(QString, text);
    AbstractTransferItem* item = makeItem(files_.get(), State(state));
    loose_ << item;
    QCOMPARE(TransferInfoWidget::getTransferText(item), text);
}

void TestTransferViews::remainingTime_data() {
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("uploaded");
    QTest::addColumn<qint64>("speed");
    QTest::addColumn<QString>("text");
    // Speed is in bytes per millisecond: 1048576 bytes left at 1 is 1048.576 s, cut down to 17 min
    // 28 s, "17:28".
    QTest::newRow("1 MiB left at 1") << 2 * MIB << MIB << qint64(1) << "17:28";
    QTest::newRow("3 s") << qint64(3000) << qint64(0) << qint64(1) << "03 sec";
    // 7500 ms is 7.5 s, cut down to "07 sec" rather than rounded up.
    QTest::newRow("7 s") << qint64(7500) << qint64(0) << qint64(1) << "07 sec";
    QTest::newRow("59 s") << qint64(59999) << qint64(0) << qint64(1) << "59 sec";
    // From 60 s on, the format switches to minutes and seconds.
    QTest::newRow("60 s") << qint64(60000) << qint64(0) << qint64(1) << "01:00";
    // 3725 s is 1 h 2 min 5 s. The hour field is padded with a space to two characters, giving "
    // 1:02:05".
    QTest::newRow("3725 s") << qint64(3725000) << qint64(0) << qint64(1) << " 1:02:05";
    QTest::newRow("over ten hours") << qint64(36000000) << qint64(0) << qint64(1) << "10:00:00";
    // A zero speed cannot give a time and yields "-".
    QTest::newRow("speed 0") << MIB << qint64(0) << qint64(0) << "-";
    // Nothing left gives "00 sec" whatever the speed.
    QTest::newRow("done") << MIB << MIB << qint64(5) << "00 sec";
}

void TestTransferViews::remainingTime() {
    QFETCH(qint64, total);
    QFETCH(qint64, uploaded);
    QFETCH(qint64, speed);
    QFETCH(QString, text);
    QCOMPARE(TransferInfoWidget::getRemainingTime(total, uploaded, speed), text);
}

void TestTransferViews::icons_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("action");
    QTest::newRow("running mail") << int(State::Running)
                                  << ":/labels/images/message_in-progress.png"
                                  << ":/actions/images/pause.png";
    QTest::newRow("finished mail") << int(State::FinishedMail) << ":/labels/images/message_done.png"
                                   << ":/actions/images/play.png";
    QTest::newRow("finished storage")
        << int(State::FinishedStorage) << ":/labels/images/storage_done.png"
        << ":/actions/images/play.png";
    QTest::newRow("failed storage") << int(State::Error) << ":/labels/images/storage_error.png"
                                    << ":/actions/images/reload.png";
    QTest::newRow("failed mail") << int(State::ErrorPreparing)
                                 << ":/labels/images/message_error.png"
                                 << ":/actions/images/reload.png";
}

void TestTransferViews::icons() {
    QFETCH(int, state);
    QFETCH(QString, status);
    QFETCH(QString, action);
    AbstractTransferItem* item = makeItem(files_.get(), State(state));
    loose_ << item;
    QCOMPARE(TransferDelegate::getStatusIconName(item), status);
    // The hover variant of each action icon has "_over" before ".png".
    QCOMPARE(TransferDelegate::getActionIconName(item, false), action);
    QCOMPARE(TransferDelegate::getActionIconName(item, true),
             QString(action).replace(".png", "_over.png"));
    QCOMPARE(TransferInfoWidget::getStatusIconName(item), status);
    // Proves that the status icon name points at a resource that loads.
    QVERIFY(!QPixmap(status).isNull());
}

void TestTransferViews::actionButtonActsOnItem_data() {
    QTest::addColumn<int>("state");
    // Whether the item should be running after its action button is clicked: a running item
    // pauses, a failed one is retried.
    QTest::addColumn<bool>("running_after");
    QTest::newRow("running: pause") << int(State::Running) << false;
    QTest::newRow("failed: retry") << int(State::Error) << true;
}

void TestTransferViews::actionButtonActsOnItem() {
    QFETCH(int, state);
    QFETCH(bool, running_after);
    AbstractTransferItem* other = files_->mailItem(QStringLiteral("Other"), {10});
    AbstractTransferItem* item = makeItem(files_.get(), State(state));
    view_->addTransfer(other);
    view_->addTransfer(item);
    showView();

    QSignalSpy clicks(view_.get(), &UploadingsTableWidget::itemClicked);
    // Clicks the action button of row 1, the item under test. The other item in row 0 is there to
    // show that only the clicked row reacts.
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(1, 0));
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(clicks.first().at(0).value<QModelIndex>().row(), 1);
    QCOMPARE(item->isRunning(), running_after);
    // A retry clears the error state as well as setting the item running.
    QVERIFY(!item->hasError());
    QVERIFY(!other->isStarted());

    // The other row's action button of a new item starts it.
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(0, 0));
    // Clicking the action button of a never-started item starts it.
    QVERIFY(other->isStarted());
    QVERIFY(other->isRunning());
}

void TestTransferViews::finishedRowHasNoActionButton() {
    AbstractTransferItem* item = makeItem(files_.get(), State::FinishedMail);
    view_->addTransfer(item);
    showView();
    // The action area of a finished row does nothing: the item stays finished and stopped, and no
    // dialog opens.
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(0, 0));
    QVERIFY(item->isFinished());
    QVERIFY(!item->isRunning());
    QCOMPARE(view_->model()->rowCount(), 1);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TestTransferViews::detailsButtonShowsFiles() {
    auto* item = files_->mailItem(QStringLiteral("Report"), {2048, 1000});
    // 870 of 2048 bytes is 42.48%, shown as "42.5%".
    item->getFiles().at(0)->setUploadedBytes(870);
    view_->addTransfer(item);
    showView();
    whileModal(
        [&] { QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(0, 1)); },
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<TransferDetailsDialog*>(modal);
            QVERIFY(dialog != nullptr);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Tarnvale Direct | Transfer details"));
            QCOMPARE(dialog->size(), QSize(550, 320));
            QCOMPARE(dialog->findChild<QLabel*>("transferTypeLabel")->text(),
                     QStringLiteral("Transfer to email"));
            QCOMPARE(dialog->findChild<QLabel*>("totalSizeLabel")->text(),
                     QStringLiteral("3.0 KB"));
            auto* table = dialog->findChild<QTableWidget*>("detailsTableWidget");
            QCOMPARE(table->rowCount(), 2);
            QCOMPARE(table->columnCount(), 4);
            QCOMPARE(table->item(0, 0)->text(), QStringLiteral("file0.bin"));
            QCOMPARE(table->item(0, 1)->text(), QStringLiteral("2.0 KB"));
            QCOMPARE(table->item(0, 2)->text(), QStringLiteral("description 1"));
            QCOMPARE(table->item(0, 3)->text(), QStringLiteral("42.5%"));
            QCOMPARE(table->item(1, 3)->text(), QStringLiteral("0.0%"));
            // Descriptions in the details dialog are read-only.
            QVERIFY(!(table->item(1, 2)->flags() & Qt::ItemIsEditable));
        });
    // Closing the dialog leaves the row in place.
    QCOMPARE(view_->model()->rowCount(), 1);
}

void TestTransferViews::removeButtonDropsRunningTransfer() {
    auto* item = files_->mailItem(QStringLiteral("Report"), {100});
    view_->addTransfer(item);
    item->start();
    QVERIFY(item->isRunning());
    showView();

    TransferInfoWidget bar;
    bar.setTransfer(item);
    connect(view_.get(), &UploadingsTableWidget::itemRemoved, &bar,
            &TransferInfoWidget::transferRemoved);
    QSignalSpy removed(view_.get(), &UploadingsTableWidget::itemRemoved);
    QSignalSpy none(view_.get(), &UploadingsTableWidget::noTransfers);
    QSignalSpy hidden(&bar, &TransferInfoWidget::hideMe);
    QPointer<AbstractTransferItem> guard(item);
    bool stopped_when_removed = false;
    // Runs on each model change and records whether the item still existed and was stopped, which
    // shows the transfer is stopped before its row goes away.
    connect(view_->getModel(), &QAbstractItemModel::dataChanged, this,
            [&] { stopped_when_removed = guard && !guard->isRunning(); });

    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(0, 2));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.first().at(0).value<AbstractTransferItem*>(), item);
    QVERIFY(stopped_when_removed);
    // Removing the last row also emits noTransfers once.
    QCOMPARE(none.count(), 1);
    // The info bar linked to itemRemoved hides and lets go of the removed item.
    QCOMPARE(hidden.count(), 1);
    QVERIFY(bar.getTransfer() == nullptr);
    QCOMPARE(view_->model()->rowCount(), 0);
    // The list let go of the item and deletes it from the event loop.
    QTRY_VERIFY(guard.isNull());
}

void TestTransferViews::clickOnScrolledListHitsTheClickedRow() {
    QList<AbstractTransferItem*> items;
    for (int i = 0; i < 8; ++i) {
        items << files_->mailItem(QStringLiteral("Item %1").arg(i), {10});
        view_->addTransfer(items.last());
    }
    // Scrolled by pixels, the rows' tops are not multiples of the row height.
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    showView(500, 150);
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
    // A zero wait lets the view apply the scroll before rectangles are measured.
    QTest::qWait(0);
    const QModelIndex last = view_->model()->index(7, 0);
    QVERIFY(view_->viewport()->rect().contains(view_->visualRect(last)));
    // If a click were mapped to a row by dividing y by ITEM_HEIGHT, this offset would hit the
    // wrong row, so the remove click must land on row 7.
    QVERIFY(view_->visualRect(last).top() % TransferDelegate::ITEM_HEIGHT != 0);
    QSignalSpy removed(view_.get(), &UploadingsTableWidget::itemRemoved);
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(7, 2));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.first().at(0).value<AbstractTransferItem*>(), items.at(7));
}

void TestTransferViews::removeAllAndStartStopAll() {
    QList<AbstractTransferItem*> items;
    for (int i = 0; i < 3; ++i) {
        items << files_->storageItem(QStringLiteral("Folder %1").arg(i), {10});
        view_->addTransfer(items.last());
    }
    // startAll and stopAll act on every item in the list.
    view_->startAll();
    for (AbstractTransferItem* item : items) {
        QVERIFY(item->isRunning());
    }
    view_->stopAll();
    for (AbstractTransferItem* item : items) {
        QVERIFY(!item->isRunning());
    }

    QSignalSpy removed(view_.get(), &UploadingsTableWidget::itemRemoved);
    QSignalSpy none(view_.get(), &UploadingsTableWidget::noTransfers);
    view_->removeAll();
    // One itemRemoved per item, in row order, and a single noTransfers after the last.
    QCOMPARE(removed.count(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(removed.at(i).at(0).value<AbstractTransferItem*>(), items.at(i));
    }
    QCOMPARE(none.count(), 1);
    QCOMPARE(view_->model()->rowCount(), 0);
}

void TestTransferViews::headerText_data() {
    QTest::addColumn<int>("progress");
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("speed");
    QTest::addColumn<QString>("text");
    QTest::newRow("no transfers") << 0 << 0 << qint64(0) << "No transfers";
    // With a count of 0, progress and speed are ignored.
    QTest::newRow("no transfers whatever the progress") << 100 << 0 << qint64(9) << "No transfers";
    QTest::newRow("all done") << 100 << 2 << qint64(0)
                              << "All transfers were successfully completed.";
    // The format is progress% of count transfers with the speed in Kb/sec.
    QTest::newRow("running") << 42 << 3 << qint64(17) << "42% of 3 transfers (17 Kb/sec)";
    // 99% is still shown as running, not as all done.
    QTest::newRow("99") << 99 << 1 << qint64(0) << "99% of 1 transfers (0 Kb/sec)";
}

void TestTransferViews::headerCounts_data() {
    QTest::addColumn<int>("progress");
    // The four numbers are passed in this order to handleTransferCountsChanged.
    QTest::addColumn<QList<int>>("counts");  // count, active, finished, failed
    QTest::addColumn<QString>("text");
    QTest::newRow("all finished") << 100 << QList<int>{5, 0, 5, 0}
                                  << "All transfers were successfully completed.";
    QTest::newRow("failures, nothing running")
        << 100 << QList<int>{5, 0, 3, 2} << "2 of 5 transfers failed";
    QTest::newRow("failures while others run")
        << 40 << QList<int>{5, 2, 1, 1}
        << "40% of 5 transfers (12 Kb/sec); 1 of 5 transfers failed";
    QTest::newRow("100 % but one still finishing")
        << 100 << QList<int>{2, 1, 1, 0} << "100% of 2 transfers (12 Kb/sec)";
    QTest::newRow("none") << 0 << QList<int>{0, 0, 0, 0} << "No transfers";
}

void TestTransferViews::headerCounts() {
    QFETCH(int, progress);
    QFETCH(QList<int>, counts);
    QFETCH(QString, text);
    TotalProgressWidget header;
    header.handleTransferCountsChanged(counts.at(0), counts.at(1), counts.at(2), counts.at(3));
    // The speed of 12 gives the "(12 Kb/sec)" in the expected texts.
    header.handleTotalProgressChanged(progress, counts.at(0), 12);
    QCOMPARE(header.getText(), text);
}

// The list's own figures reach the header through the view: a failed row among finished
// ones is stated, not hidden behind "All transfers were successfully completed.".
void TestTransferViews::headerFollowsTheList() {
    TotalProgressWidget header;
    connect(view_.get(), &UploadingsTableWidget::transferCountsChanged, &header,
            &TotalProgressWidget::handleTransferCountsChanged);
    connect(view_.get(), &UploadingsTableWidget::totalProgressChanged, &header,
            &TotalProgressWidget::handleTotalProgressChanged);
    view_->addTransfer(makeItem(files_.get(), State::FinishedMail));
    view_->addTransfer(makeItem(files_.get(), State::FinishedStorage));
    // Forces the model to recompute and emit its figures, which the connections carry to the
    // header.
    view_->getModel()->updateTotalProgress();
    QCOMPARE(header.getText(), QStringLiteral("All transfers were successfully completed."));
    view_->addTransfer(makeItem(files_.get(), State::Error));
    view_->getModel()->updateTotalProgress();
    QCOMPARE(header.getText(), QStringLiteral("1 of 3 transfers failed"));
    // Adding a failed row must not push the header's percentage past 100.
    QVERIFY(header.getProgress() <= 100);
}

// A sent mail's link: in the details dialog with "Copy link", and in the row's menu; both
// put it on the clipboard. Transfers without a link offer neither.
void TestTransferViews::linkShownAndCopied() {
    auto* item = files_->mailItem(QStringLiteral("Report"), {1000});
    item->setFinished();
    // Only this finished mail item has a link. The storage item in row 1 has none.
    item->setSentLink(QStringLiteral("https://127.0.0.1:8443/download/0123abcd"));
    auto* other = files_->storageItem(QStringLiteral("Docs"), {10});
    view_->addTransfer(item);
    view_->addTransfer(other);
    showView();
    // Cleared so that the check cannot pass on a leftover clipboard value.
    QGuiApplication::clipboard()->clear();

    whileModal(
        [&] { QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(0, 1)); },
        [&](QWidget* modal) {
            auto* link = modal->findChild<QLineEdit*>("linkEdit");
            auto* copy = modal->findChild<QPushButton*>("copyLinkButton");
            QVERIFY(link && copy);
            QVERIFY(link->isVisible() && copy->isVisible());
            QCOMPARE(link->text(), item->getLink());
            QTest::mouseClick(copy, Qt::LeftButton);
            QCOMPARE(QGuiApplication::clipboard()->text(), item->getLink());
        });
    whileModal(
        [&] { QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, buttonCentre(1, 1)); },
        [&](QWidget* modal) {
            // Row 1's details dialog keeps the link widgets but hides them.
            QVERIFY(!modal->findChild<QLineEdit*>("linkEdit")->isVisible());
            QVERIFY(!modal->findChild<QPushButton*>("copyLinkButton")->isVisible());
        });

    QGuiApplication::clipboard()->clear();
    // The test takes ownership of the returned menu through unique_ptr.
    std::unique_ptr<QMenu> menu(view_->createContextMenu(item, view_.get()));
    auto* copy = menu->findChild<QAction*>("copyLinkAction");
    QVERIFY(copy && copy->isEnabled());
    QCOMPARE(copy->text(), QStringLiteral("Copy link"));
    copy->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), item->getLink());
    std::unique_ptr<QMenu> other_menu(view_->createContextMenu(other, view_.get()));
    // For an item without a link, the action exists but is disabled.
    QVERIFY(!other_menu->findChild<QAction*>("copyLinkAction")->isEnabled());
}

// A paused row says so; once the service's chunk state is known, the row shows what the
// service holds instead of the figure of the last speed window.
void TestTransferViews::pausedRowFollowsChunkState() {
    auto* item = files_->mailItem(QStringLiteral("Big"), {300 * MIB});
    item->setRunningFlag(true);
    item->setProgress(MIB, 0);  // the stale figure
    item->setRunningFlag(false);
    loose_ << item;
    QCOMPARE(TransferDelegate::getItemText(item),
             QStringLiteral("Subject: \"Big\". Paused: 1.0 MB of 300.0 MB uploaded (0%)"));
    // Row and info bar use the same wording for a paused item.
    QCOMPARE(TransferInfoWidget::getTransferText(item), TransferDelegate::getItemText(item));
    QSignalSpy changed(item, &AbstractTransferItem::stateChanged);
    // Reports the bytes the service holds, which replace the uploaded figure and emit stateChanged
    // once.
    item->handleStoredBytesKnown(88 * MIB);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(TransferDelegate::getItemText(item),
             QStringLiteral("Subject: \"Big\". Paused: 88.0 MB of 300.0 MB uploaded (29%)"));
    QCOMPARE(TransferDelegate::getActionIconName(item, false),
             QStringLiteral(":/actions/images/play.png"));
    // A figure past the size is not believed.
    item->handleStoredBytesKnown(400 * MIB);
    // 400 MiB is past the 300 MiB size and is clamped to it.
    QCOMPARE(item->getUploadedBytes(), 300 * MIB);
}

void TestTransferViews::headerText() {
    QFETCH(int, progress);
    QFETCH(int, count);
    QFETCH(qint64, speed);
    QFETCH(QString, text);
    TotalProgressWidget header;
    // A new header reads "No transfers" before any figures arrive.
    QCOMPARE(header.getText(), QStringLiteral("No transfers"));
    header.handleTotalProgressChanged(progress, count, speed);
    QCOMPARE(header.getText(), text);
    // The progress value is stored as given, even when the text ignores it.
    QCOMPARE(header.getProgress(), progress);
}

void TestTransferViews::headerButtons() {
    TotalProgressWidget header;
    header.resize(400, 30);
    header.show();
    QVERIFY(QTest::qWaitForWindowExposed(&header));
    QSignalSpy starts(&header, &TotalProgressWidget::startAll);
    QSignalSpy stops(&header, &TotalProgressWidget::stopAll);
    // start at (W - 45, (H - 17) / 2 + 1), pause 20 pixels further
    QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(400 - 45 + 8, 7 + 8));
    QCOMPARE(starts.count(), 1);
    QCOMPARE(stops.count(), 0);
    QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(400 - 25 + 8, 7 + 8));
    QCOMPARE(stops.count(), 1);
    // A click away from both areas emits neither signal.
    QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(100, 15));
    QCOMPARE(starts.count() + stops.count(), 2);
}

void TestTransferViews::infoBarFollowsItsItemOnly() {
    AbstractTransferItem* shown = makeItem(files_.get(), State::Running);
    AbstractTransferItem* other = makeItem(files_.get(), State::FinishedMail);
    loose_ << shown << other;
    TransferInfoWidget bar;
    QSignalSpy show(&bar, &TransferInfoWidget::showMe);
    QSignalSpy hide(&bar, &TransferInfoWidget::hideMe);
    QSignalSpy clicked(&bar, &TransferInfoWidget::clicked);
    // A null transfer does not emit showMe.
    bar.setTransfer(nullptr);
    QCOMPARE(show.count(), 0);
    bar.setTransfer(shown);
    QCOMPARE(show.count(), 1);
    bar.resize(500, 65);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // A click on the bar emits clicked with the item it shows.
    QTest::mouseClick(&bar, Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.first().at(0).value<AbstractTransferItem*>(), shown);

    // Removal of an item the bar is not showing is ignored.
    bar.transferRemoved(other);
    QCOMPARE(bar.getTransfer(), shown);
    QCOMPARE(hide.count(), 0);
    bar.transferRemoved(shown);
    QVERIFY(bar.getTransfer() == nullptr);
    QCOMPARE(hide.count(), 1);
    // With no transfer set, clicks no longer emit clicked.
    QTest::mouseClick(&bar, Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
}

QTEST_MAIN(TestTransferViews)
#include "tst_transfer_views.moc"
