/*
 * Tests the table of entries picked for sending: file and folder rows, the packing of a folder
 * into a zip archive after it is added, removal and renumbering, descriptions, aliases and refusal
 * of duplicates. Each test gets a fresh temporary directory and table from init. It builds real
 * files there with makeFile or makeFolder, hands models to the table with addModel, then checks
 * cell widgets, model getters and the modelReady signal. Folder rows pack asynchronously, so those
 * tests wait with QTRY macros. A refused duplicate raises a modal box, which dismissNextMessageBox
 * closes from a zero-delay timer.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "models/SelectedFileModel.h"
#include "models/SelectedFolderModel.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"
#include "widgets/SelectedFileTableWidget.h"

using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::models::AbstractSelectedEntryModel;
using tarnvale::ui::models::SelectedFileModel;
using tarnvale::ui::models::SelectedFolderModel;
using tarnvale::ui::views::SelectedFileTableWidget;

// Fixture with per-test state: the temporary directory, the table under test and the text of the
// last message box closed by dismissNextMessageBox.
class TestSelectedEntries : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fileRow();
    void folderPacksToReady();
    void readyOnlyWhenLastFolderIsPacked();
    void removingPackingFolderLeavesNoArchive();
    void removingMiddleRowRenumbers();
    void descriptions();
    void alias_data();
    void alias();
    void duplicateRefused();
    void removeBySelectionAndDetachAll();

private:
    QString makeFile(const QString& relative, qint64 size, bool random = false);
    QString makeFolder(const QString& name, int files, qint64 size, bool random = false);
    QString dismissNextMessageBox();

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<SelectedFileTableWidget> table_;
    QString box_text_;
};

void TestSelectedEntries::init() {
    // Every test starts with a new directory and an empty table, so rows, files and archives from
    // one test cannot reach the next.
    dir_ = std::make_unique<QTemporaryDir>();
    table_ = std::make_unique<SelectedFileTableWidget>();
    table_->resize(700, 300);
    // Cleared so that a box closed in an earlier test cannot satisfy a later comparison of
    // box_text_.
    box_text_.clear();
}

void TestSelectedEntries::cleanup() {
    // The table goes first, while the directory holding its files and archives still exists.
    table_.reset();
    dir_.reset();
}

QString TestSelectedEntries::makeFile(const QString& relative, qint64 size, bool random) {
    const QString path = dir_->filePath(relative);
    // Creates the parent folders of nested paths such as "photos/part0.dat", which makeFolder
    // relies on.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        // An unopenable path gives an empty string, which callers pass on unchecked.
        return QString();
    }
    QByteArray data(int(size), 'a');
    // Random bytes hardly compress, unlike the run of 'a' bytes. The folder tests use them for
    // folders that must still be packing when checked.
    if (random) {
        for (char& c : data) {
            c = char(QRandomGenerator::global()->bounded(256));
        }
    }
    file.write(data);
    return path;
}

QString TestSelectedEntries::makeFolder(const QString& name, int files, qint64 size, bool random) {
    for (int i = 0; i < files; ++i) {
        // The files are named part0.dat, part1.dat and so on. With files at 0, no file is written,
        // so the returned folder path may not exist.
        makeFile(name + QStringLiteral("/part%1.dat").arg(i), size, random);
    }
    return dir_->filePath(name);
}

QString TestSelectedEntries::dismissNextMessageBox() {
    // The zero-delay timer fires only once an event loop runs. In duplicateRefused that is the
    // loop of the modal box that addModel opens, so the box is found as the active modal widget,
    // its "title|text" is stored in box_text_ and it is accepted.
    QTimer::singleShot(0, this, [this] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box_text_ = box->windowTitle() + QLatin1Char('|') + box->text();
            box->accept();
        }
    });
    return box_text_;
}

void TestSelectedEntries::fileRow() {
    const QString path = makeFile(QStringLiteral("report.pdf"), 2048);
    // Adds one readable file and one path that was never created, to check both kinds of row.
    table_->addModel(new SelectedFileModel(path));
    table_->addModel(new SelectedFileModel(dir_->filePath(QStringLiteral("missing.txt"))));
    QCOMPARE(table_->rowCount(), 2);
    QCOMPARE(table_->columnCount(), 3);
    QCOMPARE(table_->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    QCOMPARE(table_->horizontalHeaderItem(1)->text(), QStringLiteral("Size"));
    QCOMPARE(table_->horizontalHeaderItem(2)->text(), QStringLiteral("Description"));

    QCOMPARE(qobject_cast<QLabel*>(table_->cellWidget(0, 0))->text(), path);
    // 2048 bytes / 1024 = 2.0, shown as "2.0 KB".
    QCOMPARE(qobject_cast<QLabel*>(table_->cellWidget(0, 1))->text(), QStringLiteral("2.0 KB"));
    QCOMPARE(table_->item(0, 2)->text(), QStringLiteral("Click here to edit description"));
    QVERIFY(table_->item(0, 2)->flags() & Qt::ItemIsEditable);

    const QList<AbstractSelectedEntryModel*> models = table_->getModelsAll();
    QCOMPARE(models.at(0)->getFileSize(), qint64(2048));
    QCOMPARE(models.at(0)->getPath(), path);
    QVERIFY(models.at(0)->isReady());
    // A file that cannot be read has size 0.
    QCOMPARE(models.at(1)->getFileSize(), qint64(0));
    QCOMPARE(qobject_cast<QLabel*>(table_->cellWidget(1, 1))->text(),
             QStringLiteral("0.0 byte(s)"));
    // Plain file rows are ready as soon as they are added, including the unreadable one.
    QVERIFY(table_->isModelsReady());
}

void TestSelectedEntries::folderPacksToReady() {
    const QString folder = makeFolder(QStringLiteral("photos"), 3, 5000);
    QSignalSpy ready(table_.get(), &SelectedFileTableWidget::modelReady);
    // A folder model is not ready until its archive exists.
    auto* model = new SelectedFolderModel(folder);
    QVERIFY(!model->isReady());
    table_->addModel(model);
    // Packing runs after addModel returns, so no modelReady has been emitted yet.
    QCOMPARE(ready.count(), 0);
    QVERIFY(!table_->isModelsReady());
    QCOMPARE(qobject_cast<QLabel*>(table_->cellWidget(0, 0))->text(), folder + " (Directory)");
    // While packing, the description column holds a progress bar on a 0..100 scale with its text
    // hidden.
    auto* bar = qobject_cast<QProgressBar*>(table_->cellWidget(0, 2));
    QVERIFY(bar != nullptr);
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(!bar->isTextVisible());

    // QTRY_COMPARE keeps the event loop running until packing reports done.
    QTRY_COMPARE(ready.count(), 1);
    QVERIFY(model->isReady());
    QVERIFY(table_->isModelsReady());
    // The model's path switches from the folder to the archive, named after the folder with
    // "_directory.zip". getName keeps the folder path.
    QVERIFY(model->getPath().endsWith(QStringLiteral("/photos_directory.zip")));
    QVERIFY(QFile::exists(model->getPath()));
    QCOMPARE(model->getFileSize(), QFileInfo(model->getPath()).size());
    QVERIFY(model->getFileSize() > 0);
    QCOMPARE(model->getName(), folder);
    // When packing ends, the progress bar is replaced by the editable description item.
    QVERIFY(table_->cellWidget(0, 2) == nullptr);
    QCOMPARE(table_->item(0, 2)->text(), QStringLiteral("Click here to edit description"));
    QCOMPARE(qobject_cast<QLabel*>(table_->cellWidget(0, 1))->text(),
             Singleton<Utils>::getInstance()->fileSizeToString(model->getFileSize()));

    // Removing the entry afterwards takes its archive with it.
    const QString archive = model->getPath();
    // The second argument is false, as in every removal these tests expect to destroy the model.
    QVERIFY(table_->removeModelAt(0, false));
    QVERIFY(!QFile::exists(archive));
}

void TestSelectedEntries::readyOnlyWhenLastFolderIsPacked() {
    // Mixes a ready file row with two folders of very different sizes.
    QSignalSpy ready(table_.get(), &SelectedFileTableWidget::modelReady);
    table_->addModel(new SelectedFileModel(makeFile(QStringLiteral("a.txt"), 10)));
    auto* small = new SelectedFolderModel(makeFolder(QStringLiteral("small"), 1, 100));
    auto* large = new SelectedFolderModel(makeFolder(QStringLiteral("large"), 40, 100000, true));
    table_->addModel(small);
    table_->addModel(large);
    QTRY_VERIFY(small->isReady() && large->isReady());
    // modelReady is emitted once, when the whole table becomes ready, not once per folder and not
    // for the file row.
    QCOMPARE(ready.count(), 1);
    QVERIFY(table_->isModelsReady());
}

void TestSelectedEntries::removingPackingFolderLeavesNoArchive() {
    QSignalSpy ready(table_.get(), &SelectedFileTableWidget::modelReady);
    // 60 random files of 200000 bytes keep the folder packing while the test removes it.
    auto* model = new SelectedFolderModel(makeFolder(QStringLiteral("big"), 60, 200000, true));
    table_->addModel(model);
    // The archive name is already known while packing runs.
    const QString archive = model->getCompressedFileName();
    QVERIFY(!archive.isEmpty());
    QPointer<SelectedFolderModel> guard(model);
    // Removal destroys the model at once, during packing.
    QVERIFY(table_->removeModelAt(0, false));
    QVERIFY(guard.isNull());
    QCOMPARE(table_->rowCount(), 0);
    QVERIFY(!QFile::exists(archive));
    // The archive and the folder it was being written into are both gone.
    QVERIFY(!QFileInfo::exists(QFileInfo(archive).absolutePath()));
    // Gives any late packing callback a chance to run and wrongly report readiness.
    QTest::qWait(50);
    QCOMPARE(ready.count(), 0);
    // A table with no rows counts as ready.
    QVERIFY(table_->isModelsReady());
}

void TestSelectedEntries::removingMiddleRowRenumbers() {
    QList<QString> paths;
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
        paths << makeFile(QLatin1String(name), 10);
        table_->addModel(new SelectedFileModel(paths.last()));
    }
    // Indices past the last row or below zero are refused with false and change nothing.
    QVERIFY(!table_->removeModelAt(3, false));
    QVERIFY(!table_->removeModelAt(-1, false));
    QVERIFY(table_->removeModelAt(1, false));
    const QList<AbstractSelectedEntryModel*> models = table_->getModelsAll();
    QCOMPARE(models.size(), 2);
    QCOMPARE(models.at(0)->getName(), paths.at(0));
    QCOMPARE(models.at(1)->getName(), paths.at(2));
    // After row 1 is removed, the former row 2 becomes row 1: its table index and its name label
    // both move up.
    QCOMPARE(models.at(1)->getTableIndex(), 1);
    QCOMPARE(qobject_cast<QLabel*>(table_->cellWidget(1, 0))->text(), paths.at(2));
}

void TestSelectedEntries::descriptions() {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        table_->addModel(new SelectedFileModel(makeFile(QLatin1String(name), 1)));
    }
    // Row 1 gets an empty description, row 2 real text, and row 0 keeps the placeholder text.
    table_->item(1, 2)->setText(QString());
    table_->item(2, 2)->setText(QStringLiteral("Q3 figures"));
    const QList<AbstractSelectedEntryModel*> models = table_->getModelsAll();
    // The untouched placeholder "Click here to edit description" is reported as "-", while an
    // emptied cell stays empty.
    QCOMPARE(models.at(0)->getDescription(), QStringLiteral("-"));
    QCOMPARE(models.at(1)->getDescription(), QString());
    QCOMPARE(models.at(2)->getDescription(), QStringLiteral("Q3 figures"));

    // A folder still packing has no description yet.
    table_->addModel(new SelectedFolderModel(makeFolder(QStringLiteral("busy"), 30, 100000, true)));
    // The packing row still shows its progress bar instead of a description item, and reports "-".
    QCOMPARE(table_->getModelsAll().at(3)->getDescription(), QStringLiteral("-"));
}

void TestSelectedEntries::alias_data() {
    // The alias is the part after the last '/' with the text after its last '.' removed. A file
    // name without a dot has an empty alias.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("alias");
    // "report.final.pdf" loses only ".pdf", giving "report.final".
    QTest::newRow("two dots") << "/home/ann/report.final.pdf"
                              << "report.final";
    QTest::newRow("one dot") << "/home/ann/photo.jpg"
                             << "photo";
    QTest::newRow("no dot") << "/home/ann/README"
                            << "";
    // The dot sits in a folder name, not in "README", so the alias is empty.
    QTest::newRow("dot in folder only") << "/home/ann.lee/README"
                                        << "";
    QTest::newRow("no slash") << "notes.txt"
                              << "notes";
    QTest::newRow("archive of a folder") << "/tmp/x/photos_directory.zip"
                                         << "photos_directory";
}

void TestSelectedEntries::alias() {
    QFETCH(QString, name);
    QFETCH(QString, alias);
    SelectedFileModel model(name);
    QCOMPARE(model.getAlias(), alias);
}

void TestSelectedEntries::duplicateRefused() {
    const QString path = makeFile(QStringLiteral("Doc.txt"), 5);
    table_->addModel(new SelectedFileModel(path));
    // isRepeat matches the exact path of an entry already in the table.
    QVERIFY(table_->isRepeat(path));
    QSignalSpy ready(table_.get(), &SelectedFileTableWidget::modelReady);
    // Tracked with QPointer to show whether addModel deleted the refused model.
    QPointer<SelectedFileModel> refused = new SelectedFileModel(path);
    // Must be armed before addModel, which blocks in the message box until the timer closes it.
    dismissNextMessageBox();
    table_->addModel(refused);
    // Only the window title and text joined with '|' are checked.
    QCOMPARE(box_text_, QStringLiteral("Tarnvale Direct Qt Version|This item already added"));
    QCOMPARE(table_->rowCount(), 1);
    QVERIFY(refused.isNull());  // not kept, not leaked
    QCOMPARE(ready.count(), 0);

    // Another spelling of the same file is another name.
    const QString other =
        QString(path).replace(QStringLiteral("Doc.txt"), QStringLiteral("doc.TXT"));
    // The comparison is case-sensitive, so "doc.TXT" is not a repeat of "Doc.txt".
    QVERIFY(!table_->isRepeat(other));
    table_->addModel(new SelectedFileModel(other));
    QCOMPARE(table_->rowCount(), 2);
}

void TestSelectedEntries::removeBySelectionAndDetachAll() {
    // QPointer lets the test see which models removal deleted and which it only detached.
    QList<QPointer<AbstractSelectedEntryModel>> models;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        models << new SelectedFileModel(makeFile(QLatin1String(name), 1));
        table_->addModel(models.last());
    }
    QSignalSpy ready(table_.get(), &SelectedFileTableWidget::modelReady);
    // With no row selected, nothing is removed, false is returned and no signal is emitted.
    QVERIFY(!table_->removeModelBySelection());
    QCOMPARE(ready.count(), 0);

    table_->selectRow(1);
    QVERIFY(table_->removeModelBySelection());
    // Each successful removal emits modelReady once, because readiness is checked again after it.
    QCOMPARE(ready.count(), 1);
    QVERIFY(models.at(1).isNull());
    QCOMPARE(table_->rowCount(), 2);

    // With true, the table drops its rows without deleting the models: they survive with no
    // parent, and the test deletes them itself.
    table_->removeModelAll(true);
    QCOMPARE(ready.count(), 2);
    QCOMPARE(table_->rowCount(), 0);
    // Detached entries belong to the caller now.
    QVERIFY(!models.at(0).isNull());
    QVERIFY(!models.at(2).isNull());
    QVERIFY(models.at(0)->parent() == nullptr);
    delete models.at(0);
    delete models.at(2);
}

QTEST_MAIN(TestSelectedEntries)
#include "tst_selected_entries.moc"
