/*
 * Data-driven Qt tests that load every image and animated GIF the client's widgets name from the
 * compiled-in resource paths. Each *_data method builds one row per path with the expected pixel
 * size, and the matching test method fetches that row, decodes the resource and checks it. An
 * invalid QSize in a row means the dimensions are not checked. imageLoads also requires an alpha
 * channel for every image. loadingIndicatorAnimates checks the frame count, the size of the first
 * frame, that the second frame differs from the first, and that the file gives a positive frame
 * delay.
 */
#include <QImage>
#include <QMovie>
#include <QtTest>

// Every image that the client's widgets name is compiled in, decodes, and has the size
// the widgets lay it out at; the loading indicators animate.
class TestUiResources : public QObject {
    Q_OBJECT

private slots:
    void imageLoads_data();
    void imageLoads();
    void loadingIndicatorAnimates_data();
    void loadingIndicatorAnimates();
};

void TestUiResources::imageLoads_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");

    // All five status labels share this 42x42 size.
    const QSize status(42, 42);
    for (const char* name : {"message_in-progress", "message_done", "storage_in-progress",
                             "storage_done", "storage_error"}) {
        // %1 takes the bare name, so "message_done" becomes ":/labels/images/message_done.png".
        // The path is also the row name, so a failing row names its resource.
        const QString path = QStringLiteral(":/labels/images/%1.png").arg(QLatin1String(name));
        QTest::newRow(qPrintable(path)) << path << status;
    }
    for (const char* name : {"play", "pause", "reload", "info", "cancel"}) {
        // The empty variant gives the plain image and "_over" gives the hover image. Each of the
        // five actions therefore yields two rows, ten in all, each 18x18.
        for (const char* variant : {"", "_over"}) {
            const QString path = QStringLiteral(":/actions/images/%1%2.png")
                                     .arg(QLatin1String(name), QLatin1String(variant));
            QTest::newRow(qPrintable(path)) << path << QSize(18, 18);
        }
    }
    QTest::newRow("up") << ":/common/images/up.png" << QSize(16, 16);
    QTest::newRow("down") << ":/common/images/down.png" << QSize(16, 16);
    QTest::newRow("folder") << ":/common/images/folder.png" << QSize(16, 16);
    QTest::newRow("banner tile") << ":/common/images/app_logo_bg.png" << QSize(32, 95);
    // A default QSize is invalid, so for this row and "login text" only decoding and the alpha
    // channel are checked.
    QTest::newRow("logo") << ":/common/images/tarnvalelogo.png" << QSize();
    QTest::newRow("tray") << ":/icons/images/tarnvalelogo_icon.png" << QSize(64, 64);
    QTest::newRow("form") << ":/loginform/images/login_back.png" << QSize(400, 440);
    QTest::newRow("form busy") << ":/loginform/images/back_bg_with_logo_only.png"
                               << QSize(400, 440);
    QTest::newRow("error marker") << ":/loginform/images/error_bg.png" << QSize(350, 40);
    QTest::newRow("sign up") << ":/loginform/images/sign_up.png" << QSize(112, 38);
    QTest::newRow("button") << ":/login_btn/images/btn_login_bg.png" << QSize(140, 40);
    QTest::newRow("button hover") << ":/login_btn/images/login_btn_hover.png" << QSize(140, 40);
    QTest::newRow("button pressed") << ":/login_btn/images/login_btn_pressed.png" << QSize(140, 40);
    QTest::newRow("lock") << ":/login_btn/images/lock.png" << QSize(14, 18);
    QTest::newRow("login text") << ":/login_btn/images/login_text.png" << QSize();
}

void TestUiResources::imageLoads() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    const QImage image(path);
    // A null image means the path is not in the resources or could not be decoded; the path is
    // passed as the failure message.
    QVERIFY2(!image.isNull(), qPrintable(path));
    if (size.isValid()) {
        QCOMPARE(image.size(), size);
    }
    // Runs for every row, including rows whose size is not checked.
    QVERIFY(image.hasAlphaChannel());
}

void TestUiResources::loadingIndicatorAnimates_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("common") << ":/common/images/loading.gif" << QSize(32, 32);
    QTest::newRow("login form") << ":/loginform/images/loginform_loading_indicator.gif"
                                << QSize(51, 51);
}

void TestUiResources::loadingIndicatorAnimates() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    // isValid fails when the file is missing or no image reader handles its format.
    QMovie movie(path);
    QVERIFY(movie.isValid());
    // Both indicators must have exactly 12 frames.
    QCOMPARE(movie.frameCount(), 12);
    // Jumping to frame 0 first makes currentImage hold the first frame before its size is
    // compared.
    QVERIFY(movie.jumpToFrame(0));
    const QImage first = movie.currentImage();
    QCOMPARE(first.size(), size);
    QVERIFY(movie.jumpToNextFrame());
    // The second frame is compared with the copied first frame, so a GIF whose frames are all the
    // same fails here.
    QVERIFY(movie.currentImage() != first);
    QVERIFY(movie.nextFrameDelay() > 0);
}

// QTEST_MAIN creates the application and runs the private slots; the moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestUiResources)
#include "tst_ui_resources.moc"
