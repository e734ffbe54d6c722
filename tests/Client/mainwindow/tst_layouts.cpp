// Every dialog and form of the client at its smallest size: no label, button, check box or
// group box title is cut off, no window is left with a placeholder title, and no scroll
// area keeps a horizontal scroll bar on when nothing needs it. Run by ctest three times: at
// the default font, with QT_SCALE_FACTOR=1.25, and with every font a quarter larger in the
// same layout (TARNVALE_FONT_SCALE=1.25), as a desktop at 125 % gives them.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QStyle>
#include <QTextDocument>
#include <QtTest>
#include <functional>

#include "GuiTestSupport.h"
#include "MailContext.h"
#include "ServiceProcess.h"
#include "api/uploading/File.h"
#include "transfers/MailTransferItem.h"
#include "transfers/TransfersListModel.h"
#include "ui_MainWindow.h"
#include "views/AddressBookDialog.h"
#include "views/CertificateTrustDialog.h"
#include "views/LayoutAnimationManager.h"
#include "views/LoginDialog.h"
#include "views/MainWindow.h"
#include "views/PreferencesDialog.h"
#include "views/SelectFolderDialog.h"
#include "views/TextDialog.h"
#include "views/TransferDetailsDialog.h"
#include "views/UpdatesDialog.h"

using tarnvale::testing::ClientSandbox;
using tarnvale::testing::ServiceProcess;
using namespace tarnvale::ui::views;

namespace {

// A sent mail with a link, for the details dialog.
class SentMail : public tarnvale::ui::models::MailTransferItem {
public:
    // A finished mail to two recipients with the subject "Pictures", an empty message and a
    // download link, so the details dialog shows every field it has.
    SentMail()
        : MailTransferItem(
              new tarnvale::core::MailContext(QStringLiteral("ann@example.org, bob@example.org"),
                                              QStringLiteral("Pictures"), QString())) {
        setLink(
            QStringLiteral("https://127.0.0.1:8443/download/"
                           "4f1c2a9b7e3d5c6a8b9f0e1d2c3b4a5968778695a4b3c2d1e0f9a8b7c6d5e4f3"));
        // Marked as finished so the dialog shows the completed state.
        is_finished = true;
    }
};

// Returns the text the user sees. Plain text, or AutoText that does not look like rich text, is
// returned as it is; anything else is parsed as HTML, so "<b>Name</b>" is measured as "Name" and
// tags never count towards the width.
QString plainText(const QLabel* label) {
    if (label->textFormat() == Qt::PlainText ||
        (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()))) {
        return label->text();
    }
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// The texts of the window that do not fit where they are drawn.
QStringList clippedTexts(QWidget* window) {
    QStringList problems;
    auto where = [](const QWidget* widget) {
        return QStringLiteral("%1 \"%2\"")
            .arg(widget->metaObject()->className(), widget->objectName());
    };
    // A widget sticking out of its parent is cut off by it.
    auto outside = [&](QWidget* widget) {
        QWidget* parent = widget->parentWidget();
        if (parent && !parent->rect().contains(widget->geometry())) {
            problems << QStringLiteral("%1 lies outside its parent (%2 in %3x%4)")
                            .arg(where(widget))
                            .arg(QStringLiteral("%1,%2 %3x%4")
                                     .arg(widget->x())
                                     .arg(widget->y())
                                     .arg(widget->width())
                                     .arg(widget->height()))
                            .arg(parent->width())
                            .arg(parent->height());
        }
    };
    for (QLabel* label : window->findChildren<QLabel*>()) {
        const QString text = plainText(label).trimmed();
        // Hidden or empty labels and those showing a pixmap or a movie are skipped, since no text
        // of theirs is drawn.
        if (!label->isVisibleTo(window) || text.isEmpty() ||
            label->pixmap().toImage().width() > 0 || label->movie() != nullptr) {
            continue;
        }
        const QFontMetrics metrics(label->font());
        // The room for the text is the contents rectangle less the label's margin on each side.
        const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                          -label->margin(), -label->margin());
        QRect needed;
        if (label->wordWrap()) {
            // With word wrap the width is fixed to the room, and 100000 leaves the height free, so
            // only the wrapped height can fail.
            needed = metrics.boundingRect(QRect(0, 0, room.width(), 100000),
                                          Qt::TextWordWrap | int(label->alignment()), text);
        } else {
            // Without wrapping each line must fit whole: the height comes from the bounding box of
            // all lines and the width from the widest line's advance.
            needed =
                metrics.boundingRect(QRect(0, 0, 100000, 100000), int(label->alignment()), text);
            needed.setWidth(metrics.horizontalAdvance(text.section(QLatin1Char('\n'), 0, 0)));
            for (const QString& line : text.split(QLatin1Char('\n'))) {
                needed.setWidth(qMax(needed.width(), metrics.horizontalAdvance(line)));
            }
        }
        // Either dimension too small counts as clipped.
        if (needed.width() > room.width() || needed.height() > room.height()) {
            problems << QStringLiteral("%1 \"%2\" needs %3x%4, has %5x%6")
                            .arg(where(label), text)
                            .arg(needed.width())
                            .arg(needed.height())
                            .arg(room.width())
                            .arg(room.height());
        }
        outside(label);
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty()) {
            continue;
        }
        const QFontMetrics metrics(button->font());
        // Mnemonic '&' signs are not drawn, so they are removed before measuring.
        const QString text = QString(button->text()).remove(QLatin1Char('&'));
        int needed = metrics.horizontalAdvance(text);
        // For check and radio buttons sizeHint already includes the indicator; other buttons need
        // text plus icon width with a 4-pixel gap and 8 pixels of margin, so 60 pixels of text
        // with a 16-pixel icon need 88.
        if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
            needed = button->sizeHint().width();
        } else {
            needed += (button->icon().isNull() ? 0 : button->iconSize().width() + 4) + 8;
        }
        // The button's height is also compared with the font's line height.
        if (needed > button->width() || metrics.height() > button->height()) {
            problems << QStringLiteral("%1 \"%2\" needs %3 pixels, has %4x%5")
                            .arg(where(button), text)
                            .arg(needed)
                            .arg(button->width())
                            .arg(button->height());
        }
        outside(button);
    }
    for (QGroupBox* box : window->findChildren<QGroupBox*>()) {
        if (!box->isVisibleTo(window) || box->title().isEmpty()) {
            continue;
        }
        // A checkable box also needs room for its check box, so 24 pixels are added instead of 12.
        const int needed = QFontMetrics(box->font()).horizontalAdvance(box->title()) +
                           (box->isCheckable() ? 24 : 12);
        if (needed > box->width()) {
            problems << QStringLiteral("%1 title \"%2\" needs %3, has %4")
                            .arg(where(box), box->title())
                            .arg(needed)
                            .arg(box->width());
        }
    }
    for (QHeaderView* header : window->findChildren<QHeaderView*>()) {
        if (!header->isVisibleTo(window) || header->orientation() != Qt::Horizontal ||
            header->model() == nullptr) {
            continue;
        }
        const QFontMetrics metrics(header->font());
        // The header margin applies to both sides of a section, hence twice the style's metric.
        const int padding =
            2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        for (int i = 0; i < header->count(); ++i) {
            const QString text =
                header->model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
            if (header->isSectionHidden(i) || text.isEmpty()) {
                continue;
            }
            const int needed = metrics.horizontalAdvance(text) + padding;
            if (needed > header->sectionSize(i)) {
                problems << QStringLiteral("%1 column \"%2\" needs %3, has %4")
                                .arg(where(header->parentWidget()), text)
                                .arg(needed)
                                .arg(header->sectionSize(i));
            }
        }
    }
    for (QAbstractScrollArea* area : window->findChildren<QAbstractScrollArea*>()) {
        // Only the policy is checked: a bar set always on is reported whether or not content would
        // need it.
        if (area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) {
            problems << QStringLiteral("%1 keeps its horizontal scroll bar on").arg(where(area));
        }
    }
    const QString title = window->windowTitle().trimmed();
    // An empty title or one of the two placeholder titles "Dialog" and "Form" is reported.
    if (title.isEmpty() || title == QLatin1String("Dialog") || title == QLatin1String("Form")) {
        problems << QStringLiteral("%1 has no real title (\"%2\")").arg(where(window), title);
    }
    return problems;
}

}  // namespace

class TestLayouts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void dialogs_data();
    void dialogs();
    void mainWindowPages_data();
    void mainWindowPages();

private:
    // Shows the window at its smallest size and lists what is cut off.
    QStringList check(QWidget* window);

    // Owns the client's files for the run; built in initTestCase.
    std::unique_ptr<ClientSandbox> sandbox_;
    ServiceProcess service_;
};

void TestLayouts::initTestCase() {
    sandbox_ = std::make_unique<ClientSandbox>();
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    tarnvale::testing::configureSignedIn(service_.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(),
                                         service_.certFingerprint());
    qInfo("scale factor %s, font DPI %s, font %s", qgetenv("QT_SCALE_FACTOR").constData(),
          qgetenv("QT_FONT_DPI").constData(), qPrintable(QApplication::font().toString()));
}

// If the window is never exposed, that is reported as its only problem.
QStringList TestLayouts::check(QWidget* window) {
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        return {QStringLiteral("window not shown")};
    }
    // As small as the window lets a user make it.
    const QSize smallest = window->minimumSize().expandedTo(window->minimumSizeHint());
    // resize() gets at least 1x1 even when both minimums are zero.
    window->resize(smallest.expandedTo(QSize(1, 1)));
    // Lets the layouts apply the new size before anything is measured.
    QCoreApplication::processEvents();
    QTest::qWait(50);
    return clippedTexts(window);
}

using Maker = std::function<QWidget*()>;
// Registers the factory type so it can serve as a QTest data column.
Q_DECLARE_METATYPE(Maker)

void TestLayouts::dialogs_data() {
    // Each row carries a factory rather than a window, so every row builds and deletes its own
    // fresh dialog inside dialogs().
    QTest::addColumn<Maker>("make");
    QTest::newRow("login") << Maker([] { return new LoginDialog(); });
    QTest::newRow("preferences") << Maker([] { return new PreferencesDialog(); });
    QTest::newRow("address book") << Maker([] { return new AddressBookDialog(); });
    QTest::newRow("folder chooser") << Maker([] { return new SelectFolderDialog(); });
    QTest::newRow("text") << Maker([] {
        auto* dialog = new TextDialog();
        dialog->setInformation(QStringLiteral("Enter folder name:"));
        return dialog;
    });
    QTest::newRow("updates") << Maker([] { return new UpdatesDialog(); });
    QTest::newRow("updates, newer version") << Maker([] {
        auto* dialog = new UpdatesDialog();
        dialog->showVersion(QStringLiteral("99.0"));
        return dialog;
    });
    QTest::newRow("transfer details") << Maker([] {
        auto* item = new SentMail();
        item->addFile(new tarnvale::core::api::entities::File(
            QStringLiteral("/tmp/holiday_directory.zip"), QStringLiteral("all of them")));
        auto* dialog = new TransferDetailsDialog(nullptr, item);
        // Parenting the item to the dialog makes Qt delete it together with the dialog.
        item->setParent(dialog);
        return dialog;
    });
    // Read once here and copied into the lambda, so the factory does not reach into the test
    // object when it runs.
    const QString cert_path = service_.certPath();
    const QString host = service_.domain();
    QTest::newRow("certificate") << Maker([cert_path, host] {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(cert_path);
        // value(0) yields a null certificate if the file holds none.
        return new CertificateTrustDialog(certificates.value(0), host, true);
    });
}

void TestLayouts::dialogs() {
    QFETCH(Maker, make);
    // The window is deleted when the row ends, also when QVERIFY2 returns early.
    std::unique_ptr<QWidget> window(make());
    const QStringList problems = check(window.get());
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("\n  "))));
}

void TestLayouts::mainWindowPages_data() {
    QTest::addColumn<int>("page");
    // The page constants are stored as int, the column's type.
    QTest::newRow("menu") << int(MENU_PAGE);
    QTest::newRow("mail form") << int(MAIL_PAGE);
    QTest::newRow("storage form") << int(STORAGE_PAGE);
}

void TestLayouts::mainWindowPages() {
    QFETCH(int, page);
    MainWindow window;
    // An own cache file in the sandbox for this test's windows.
    window.getUI()->uploadingTable->getModel()->setCacheFilePath(
        sandbox_->filePath(QStringLiteral("layouts.cache")));
    QSignalSpy signed_in(&window, &MainWindow::signInCompleted);
    window.authenticateAndShow();
    // wait() only sees an emission after it starts, so a signal already sent during
    // authenticateAndShow still passes through the count check.
    QVERIFY(signed_in.wait(20000) || !signed_in.isEmpty());
    if (page == MAIL_PAGE) {
        window.getLayoutManager()->setMailState();
    } else if (page == STORAGE_PAGE) {
        window.getLayoutManager()->setStorageState();
    }
    // check() shows the window and shrinks it; its result is replaced, because the page slide is
    // still running at that moment.
    QStringList problems = check(&window);
    QTest::qWait(400);  // the page slides in
    problems = clippedTexts(&window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("\n  "))));
}

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // TARNVALE_FONT_SCALE=1.25 makes every font a quarter larger in the same layout, as a
    // desktop at 125 % does (QT_SCALE_FACTOR scales fonts and layout alike).
    const double font_scale = qEnvironmentVariable("TARNVALE_FONT_SCALE").toDouble();
    if (font_scale > 0) {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() * font_scale);
        QApplication::setFont(font);
    }
    TestLayouts test;
    // Records this file's source path for lookups of test data relative to it.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_layouts.moc"
