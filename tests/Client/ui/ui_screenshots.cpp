// Renders the client's transfer views and dialogs with sample data into PNG files, for
// looking them over. Usage: ui_screenshots <output directory> (run offscreen).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QTableWidgetItem>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <cstdio>

#include "TransferFixtures.h"
#include "models/SelectedFileModel.h"
#include "models/SelectedFolderModel.h"
#include "transfers/TransfersListModel.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"
#include "views/PreferencesDialog.h"
#include "views/TextDialog.h"
#include "views/TotalProgressWidget.h"
#include "views/TransferDelegate.h"
#include "views/TransferDetailsDialog.h"
#include "views/TransferInfoWidget.h"
#include "views/UpdatesDialog.h"
#include "views/UploadingsTableWidget.h"
#include "widgets/SelectedFileTableWidget.h"
#include "widgets/WelcomePanelWidget.h"

using namespace tarnvale::ui;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;

namespace {

// Output directory taken from the first argument; shoot appends each file name to it.
QString g_out;
// Counts PNGs that could not be written; the exit code is 1 when this is nonzero.
int g_failures = 0;

// Shows the widget and processes pending events, so layout and painting are done before grab
// renders it to a pixmap. On success the PNG path is printed to stdout; on failure an error goes
// to stderr and the failure count rises.
void shoot(QWidget* widget, const QString& name) {
    widget->show();
    QCoreApplication::processEvents();
    const QString path = g_out + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++g_failures;
    } else {
        std::printf("%s\n", qPrintable(path));
    }
}

// One mebibyte, used for sample file sizes and progress values.
const qint64 MIB = 1024 * 1024;

}  // namespace

int main(int argc, char* argv[]) {
    // Constructed before argc is checked, so that Qt removes its own command-line options from
    // argc and argv first.
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        // Exit code 2 marks a usage error, distinct from 1 for failed writes.
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    // mkpath also creates missing parent directories and succeeds if the directory already exists.
    // Its result is not checked, so a failure shows up as write errors in shoot.
    QDir().mkpath(g_out);
    // QTemporaryDir deletes its directory when main returns. It is set as the configuration
    // directory before any dialog below is built.
    QTemporaryDir config_dir;
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(config_dir.path());

    // Its path() also holds the cache file and the sample folder created further down.
    fixtures::Files files;

    // The transfers list with one row in each state.
    views::UploadingsTableWidget list;
    list.getModel()->setCacheFilePath(files.path() + QStringLiteral("/tarnvale.cache"));
    auto* running = files.mailItem(QStringLiteral("Quarterly report"), {3 * MIB, MIB});
    running->setRunningFlag(true);
    running->setProgress(2 * MIB + MIB / 2, 48);
    auto* preparing = files.storageItem(QStringLiteral("Photos 2026"), {6 * MIB});
    preparing->setRunningFlag(true);
    preparing->setPreparing(40);
    auto* paused = files.storageItem(QStringLiteral("Backups"), {MIB, MIB / 2, 300});
    paused->setRunningFlag(true);
    // The item is started, given partial progress, then stopped, which leaves a partly sent item
    // that is not running.
    paused->setProgress(MIB / 5, 0);
    paused->setRunningFlag(false);
    auto* sent = files.mailItem(QStringLiteral("Holiday pictures"), {MIB});
    sent->setFinished();
    sent->setSentLink(
        QStringLiteral("https://127.0.0.1:8443/download/"
                       "4f1c2a9b7e3d5c6a8b9f0e1d2c3b4a5968778695a4b3c2d1e0f9a8b7"));
    auto* uploaded = files.storageItem(QStringLiteral("Contracts"), {MIB});
    uploaded->setFinished();
    auto* failed = files.storageItem(QStringLiteral("Videos"), {8 * MIB});
    // Progress is set before handleUploadingError, so the error arrives on a partly sent item.
    failed->setProgress(3 * MIB, 0);
    failed->handleUploadingError(QStringLiteral("Not enough storage space for this upload"));
    // An empty title gives a row with no name.
    auto* failed_mail = files.mailItem(QString(), {2 * MIB});
    failed_mail->setProgress(MIB / 2, 0);
    failed_mail->handleUploadingError(
        QStringLiteral("The connection to 127.0.0.1:8443 was closed during the transfer"));
    // Rows follow this order, so row 0 is the failed mail and row 3 is the paused item selected
    // below. The casts give the initializer list a single element type.
    for (models::AbstractTransferItem* item :
         {static_cast<models::AbstractTransferItem*>(failed_mail),
          static_cast<models::AbstractTransferItem*>(running),
          static_cast<models::AbstractTransferItem*>(preparing),
          static_cast<models::AbstractTransferItem*>(paused),
          static_cast<models::AbstractTransferItem*>(sent),
          static_cast<models::AbstractTransferItem*>(uploaded),
          static_cast<models::AbstractTransferItem*>(failed)}) {
        list.addTransfer(item);
    }
    // Seven rows of ITEM_HEIGHT plus a small margin, so every row fits without scrolling.
    list.resize(640, 7 * views::TransferDelegate::ITEM_HEIGHT + 4);
    // Index 3 is the paused item, so the shot shows a selected paused row.
    list.setCurrentIndex(list.model()->index(3, 0));
    list.show();
    // Processing events here lays out the view, so visualRect below returns the real geometry of
    // the row.
    QCoreApplication::processEvents();
    // The pointer over the first row's remove button shows its hover image.
    const QRect first = list.visualRect(list.model()->index(0, 0));
    // getButtonRect gives a rectangle relative to a row of the given width. Translating it by the
    // row's top-left puts it in viewport coordinates, and its center is passed as the pointer
    // position.
    list.getDelegate()->handleMouseOn(views::TransferDelegate::getButtonRect(first.width(), 2)
                                          .translated(first.topLeft())
                                          .center());
    shoot(&list, QStringLiteral("transfers_list"));

    // The current-transfer bar.
    views::TransferInfoWidget bar;
    bar.setTransfer(running);
    bar.resize(640, 65);
    shoot(&bar, QStringLiteral("current_transfer"));

    // The total-progress header: running, all done, empty.
    views::TotalProgressWidget header;
    header.resize(640, 30);
    // The same header is reused for every shot, so each picture shows the state left by the
    // handler calls made just before it.
    header.handleTotalProgressChanged(58, 6, 48);
    shoot(&header, QStringLiteral("total_progress_running"));
    header.handleTotalProgressChanged(100, 6, 0);
    shoot(&header, QStringLiteral("total_progress_done"));
    header.handleTransferCountsChanged(7, 0, 5, 2);
    header.handleTotalProgressChanged(100, 7, 0);
    shoot(&header, QStringLiteral("total_progress_failures"));
    header.handleTransferCountsChanged(7, 2, 3, 1);
    header.handleTotalProgressChanged(64, 7, 48);
    shoot(&header, QStringLiteral("total_progress_running_with_failure"));
    // Counts and progress are both reset to zero for the empty picture.
    header.handleTransferCountsChanged(0, 0, 0, 0);
    header.handleTotalProgressChanged(0, 0, 0);
    shoot(&header, QStringLiteral("total_progress_empty"));

    // The details of the running transfer.
    running->getFiles().at(0)->setUploadedBytes(2 * MIB + MIB / 2);
    views::TransferDetailsDialog details(nullptr, running);
    shoot(&details, QStringLiteral("transfer_details"));
    views::TransferDetailsDialog sent_details(nullptr, sent);
    shoot(&sent_details, QStringLiteral("transfer_details_with_link"));

    // The row's menu of the sent mail.
    std::unique_ptr<QMenu> menu(list.createContextMenu(sent, nullptr));
    // The menu is grabbed without being popped up, so adjustSize gives it its hinted size first.
    menu->adjustSize();
    shoot(menu.get(), QStringLiteral("transfer_row_menu"));
    menu->hide();

    // The current-transfer bar of a paused transfer.
    views::TransferInfoWidget paused_bar;
    paused_bar.setTransfer(paused);
    paused_bar.resize(640, 65);
    shoot(&paused_bar, QStringLiteral("current_transfer_paused"));

    Configuration* config = Singleton<Configuration>::getInstance();
    // Both settings are changed before PreferencesDialog is constructed.
    config->setSpeedAutodetected(false);
    config->setConnectionType(2);
    views::PreferencesDialog preferences;
    shoot(&preferences, QStringLiteral("preferences"));

    views::TextDialog text(nullptr, QString());
    text.setInformation(QStringLiteral("Enter folder name:"));
    // The line edit is found by its object name. findChild returns null when no child has that
    // name, and this chain does not check for null.
    text.findChild<QLineEdit*>(QStringLiteral("resultEdit"))
        ->setText(QStringLiteral("Holiday photos"));
    shoot(&text, QStringLiteral("text_dialog"));

    // Built before any domain is stored, which gives the signed-out picture; the domain is set
    // only after this shot.
    views::UpdatesDialog updates_signed_out;
    shoot(&updates_signed_out, QStringLiteral("updates_not_signed_in"));
    config->setValueByKey(Configuration::DOMAIN_KEY, QStringLiteral("127.0.0.1:8443"));
    views::UpdatesDialog updates;
    updates.showVersion(QStringLiteral("99.0"));
    shoot(&updates, QStringLiteral("updates_new_version"));

    // The selected-entries table with two files and a folder being packed.
    views::SelectedFileTableWidget table;
    table.resize(640, 160);
    table.addModel(
        new models::SelectedFileModel(files.make(QStringLiteral("report.final.pdf"), 734003)));
    table.addModel(new models::SelectedFileModel(files.make(QStringLiteral("budget.xlsx"), 52000)));
    // A folder big enough to be still packing when the picture is taken.
    const QString folder = files.path() + QStringLiteral("/Camera uploads");
    QDir().mkpath(folder);
    // Creates 24 files of 1 MiB each. fillRange writes size/4 32-bit words, which is 262144 words
    // and fills the 1048576-byte buffer exactly.
    for (int i = 0; i < 24; ++i) {
        QFile file(folder + QStringLiteral("/IMG_%1.raw").arg(1000 + i));
        // A file that fails to open is skipped without an error.
        if (file.open(QIODevice::WriteOnly)) {
            QByteArray data(int(MIB), Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()),
                                                  data.size() / int(sizeof(quint32)));
            file.write(data);
        }
    }
    table.addModel(new models::SelectedFolderModel(folder));
    // Polls for at most 5 seconds, sleeping 5 ms between rounds, until the folder row's progress
    // bar (row 2, column 2) reaches 25 or is missing. A missing bar ends the wait at once, and the
    // shot is taken in whatever state was reached.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QCoreApplication::processEvents();
        auto* bar = qobject_cast<QProgressBar*>(table.cellWidget(2, 2));
        if (bar == nullptr || bar->value() >= 25 || waited.elapsed() > 5000) {
            break;
        }
        QThread::msleep(5);
    }
    // The text is changed before fitColumns, so the column widths account for it.
    table.item(1, 2)->setText(QStringLiteral("Figures for March"));
    table.fitColumns();
    shoot(&table, QStringLiteral("selected_entries"));

    widgets::WelcomePanelWidget banner;
    banner.resize(700, 95);
    shoot(&banner, QStringLiteral("welcome_banner"));

    // Models and transfers are removed while the table and list still exist, before the stack
    // objects are destroyed in reverse order.
    table.removeModelAll(false);
    list.removeAll();
    // Returns 1 if any PNG could not be written.
    return g_failures == 0 ? 0 : 1;
}
