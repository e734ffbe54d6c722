/*
 * Tests the address book dialog and the storage folder chooser against a reference service process
 * started once in initTestCase. The test slots run in their declared order and share state: the
 * service, the sandbox, the modal answerer and the login held by the TarnvaleService singleton.
 * treeDoesNotDependOnOrder runs before signIn, so its dialog gets no folder list from the service,
 * and every test after signIn relies on that session. Later tests also see earlier changes to the
 * service's folders, such as the created "Reports 2026" and the deleted "Shared". The helpers
 * describe and findItem turn the chooser's QTreeWidget into comparable text and look items up by
 * name.
 */
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

#include "GuiTestSupport.h"
#include "ServiceProcess.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/entities/Folder.h"
#include "models/CheckBoxTableModel.h"
#include "ui_AddressBookDialog.h"
#include "ui_SelectFolderDialog.h"
#include "views/AddressBookDialog.h"
#include "views/SelectFolderDialog.h"

using tarnvale::core::TarnvaleService;
using tarnvale::core::UserAuthenticationData;
using tarnvale::core::api::entities::Folder;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::ClientSandbox;
using tarnvale::testing::ModalAnswerer;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::views::AddressBookDialog;
using tarnvale::ui::views::SelectFolderDialog;

namespace {

// The tree as text: "name(child,child)" for each top-level item, in order.
QString describe(QTreeWidgetItem* item) {
    // Children are sorted before joining, so sibling order in the widget does not matter. For
    // example, a root whose children were added as b(d) then a(c) gives "root(a(c),b(d))". Leaves
    // add nothing after their name.
    QString text = item->text(0);
    if (item->childCount() > 0) {
        QStringList children;
        for (int i = 0; i < item->childCount(); ++i) {
            children << describe(item->child(i));
        }
        children.sort();
        text += QLatin1Char('(') + children.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    return text;
}

// Top-level items are not sorted, only joined with ';' in widget order; a tree with no items gives
// an empty string.
QString describe(QTreeWidget* tree) {
    QStringList top;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        top << describe(tree->topLevelItem(i));
    }
    return top.join(QLatin1Char(';'));
}

// Matches exact text at any depth. With duplicate names only the first hit in Qt's search order is
// returned, and nullptr when nothing matches, which the QTRY waits below poll for.
QTreeWidgetItem* findItem(QTreeWidget* tree, const QString& name) {
    const QList<QTreeWidgetItem*> found =
        tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

}  // namespace

// The address book and the storage folder chooser against the real reference service.
class TestAddressBookAndFolders : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    // Before the sign-in, so that no folder list answer replaces the tree.
    void treeDoesNotDependOnOrder_data();
    void treeDoesNotDependOnOrder();

    void signIn();
    void addressBookListsContactsInServiceOrder();
    void addressBookNeedsACheckedBox();
    void chooserShowsTheWholeTree();
    void chooserCreatesUnderTheSelectedFolder();
    void chooserDeletesButRefusesTheRoot();
    void failedDeletionAllowsAnotherTry();

private:
    // Built in initTestCase rather than with the test object, so it is created before anything
    // else in the run uses it.
    std::unique_ptr<ClientSandbox> sandbox_;
    // Started in initTestCase and kept for the whole run; it is destroyed with the test object
    // after qExec returns.
    ServiceProcess service_;
    std::unique_ptr<ModalAnswerer> answerer_;
    // Held by the test so the raw pointer passed to callLogin stays valid for all later tests.
    std::unique_ptr<UserAuthenticationData> credentials_;
};

void TestAddressBookAndFolders::initTestCase() {
    sandbox_ = std::make_unique<ClientSandbox>();
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    tarnvale::testing::configureSignedIn(service_.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(),
                                         service_.certFingerprint());
    answerer_ = std::make_unique<ModalAnswerer>();
}

// Runs after every test slot, so handlers and collected boxes from one test never show up in the
// next test's texts().
void TestAddressBookAndFolders::cleanup() {
    answerer_->clearHandlers();
    answerer_->takeBoxes();
}

// Three attach orders for the same five folders: every parent before its children, every child
// before its parent, and a mix.
void TestAddressBookAndFolders::treeDoesNotDependOnOrder_data() {
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("parents first") << QList<int>{0, 1, 2, 3, 4};
    QTest::newRow("children first") << QList<int>{4, 3, 2, 1, 0};
    QTest::newRow("mixed") << QList<int>{3, 0, 4, 2, 1};
}

void TestAddressBookAndFolders::treeDoesNotDependOnOrder() {
    QFETCH(QList<int>, order);
    // id, parent id, name: root(a(c), b(d))
    const QList<std::tuple<int, int, QString>> folders{
        {1, 0, "root"}, {2, 1, "a"}, {3, 1, "b"}, {4, 2, "c"}, {5, 3, "d"}};
    // A signed-in service could answer with its own folder list, so the test insists on running
    // before signIn.
    QVERIFY(!Singleton<TarnvaleService>::getInstance()->isLoggedIn());
    SelectFolderDialog dialog;
    for (int index : order) {
        auto* folder = new Folder(std::get<2>(folders[index]), QString());
        folder->setId(std::get<0>(folders[index]));
        folder->setParenId(std::get<1>(folders[index]));
        // Each folder is attached as soon as it is built, so a child may arrive before its parent;
        // the expected tree must come out the same in all three rows.
        dialog.attachToTree(folder);
    }
    QCOMPARE(describe(dialog.getUI()->folderTreeWidget), QStringLiteral("root(a(c),b(d))"));
}

void TestAddressBookAndFolders::signIn() {
    TarnvaleService* service = Singleton<TarnvaleService>::getInstance();
    credentials_ = std::make_unique<UserAuthenticationData>(
        ServiceProcess::demoEmail(), ServiceProcess::demoPassword(), service_.domain());
    service->callLogin(credentials_.get());
    // Polls for up to 20 s; every later test fails if this one does.
    QTRY_VERIFY_WITH_TIMEOUT(service->isLoggedIn(), 20000);
}

void TestAddressBookAndFolders::addressBookListsContactsInServiceOrder() {
    AddressBookDialog dialog;
    QTableWidget* table = dialog.getUI()->AddressBookTable;
    // Column 1 holds the name and column 2 the address, and rows follow the service's order, so
    // row 0 and row 2 are fixed.
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 3, 20000);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Alice Archer"));
    QCOMPARE(table->item(2, 2)->text(), QStringLiteral("carol@example.com"));
    // Cells carry no editable flag, so the user cannot change the listed contacts.
    QVERIFY(!(table->item(0, 1)->flags() & Qt::ItemIsEditable));

    // Highlighting a row plays no part; only the boxes count, in the service's order.
    table->selectRow(1);
    // Box 2 is checked before box 0, yet the result below lists row 0 first: selection order plays
    // no part.
    dialog.getCheckBoxes().at(2)->getCheckBoxWidget()->setChecked(true);
    dialog.getCheckBoxes().at(0)->getCheckBoxWidget()->setChecked(true);
    QCOMPARE(dialog.getSelectedAddresses(),
             (QList<QString>{"alice@example.com", "carol@example.com"}));

    // The select-all box checks all three rows, and clearing it unchecks every one.
    dialog.getUI()->selectAllCheckBox->setChecked(true);
    QCOMPARE(dialog.getSelectedAddresses().size(), 3);
    dialog.getUI()->selectAllCheckBox->setChecked(false);
    QVERIFY(dialog.getSelectedAddresses().isEmpty());
}

void TestAddressBookAndFolders::addressBookNeedsACheckedBox() {
    AddressBookDialog dialog;
    QTRY_COMPARE_WITH_TIMEOUT(dialog.getUI()->AddressBookTable->rowCount(), 3, 20000);
    // open() shows the dialog window-modal without blocking, so the test can go on clicking while
    // it is up.
    dialog.open();
    dialog.getUI()->addButton->click();
    // With no box checked, add only raises a message box (caught by the answerer) and the dialog
    // stays open.
    QTRY_COMPARE_WITH_TIMEOUT(answerer_->texts(), QStringList{"Please select email(s)"}, 5000);
    answerer_->takeBoxes();
    QVERIFY(dialog.isVisible());

    dialog.getCheckBoxes().at(1)->getCheckBoxWidget()->setChecked(true);
    dialog.getUI()->addButton->click();
    // One checked box is enough for add to accept the dialog.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TestAddressBookAndFolders::chooserShowsTheWholeTree() {
    SelectFolderDialog dialog;
    QTreeWidget* tree = dialog.getUI()->folderTreeWidget;
    // The loading label shows until the folder answer arrives and is hidden once the tree is
    // filled.
    QVERIFY(dialog.getUI()->loadingLabel->isVisibleTo(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, 20000);
    QVERIFY(!dialog.getUI()->loadingLabel->isVisibleTo(&dialog));
    QTreeWidgetItem* root = tree->topLevelItem(0);
    // The root's name is whatever the service reports, so it is taken from the item itself; the
    // children come sorted from describe.
    QCOMPARE(describe(tree), root->text(0) + QStringLiteral("(Photos,Projects(Drafts),Shared)"));
    // The root is expanded and selected, so "Ok" returns it.
    QVERIFY(root->isExpanded());
    QVERIFY(dialog.getFolder() != nullptr);
    // The root is selected on load, and its folder has parent id 0.
    QCOMPARE(dialog.getFolder()->getParentFolderId(), 0);

    tree->clearSelection();
    // With no selection getFolder returns nullptr, so callers must check it.
    QVERIFY(dialog.getFolder() == nullptr);
}

void TestAddressBookAndFolders::chooserCreatesUnderTheSelectedFolder() {
    SelectFolderDialog dialog;
    QTreeWidget* tree = dialog.getUI()->folderTreeWidget;
    QTRY_VERIFY_WITH_TIMEOUT(findItem(tree, "Drafts") != nullptr, 20000);
    QTreeWidgetItem* drafts = findItem(tree, "Drafts");
    tree->setCurrentItem(drafts);
    // Kept to compare against the new folder's parent, both in the tree and in the service's
    // database.
    const int drafts_id = dialog.getFolder()->getId();

    // The name dialog is answered by filling its "resultEdit" field and accepting it, as a user
    // would.
    answerer_->setHandler("tarnvale::ui::views::TextDialog", [](QWidget* window) {
        auto* edit = window->findChild<QLineEdit*>(QStringLiteral("resultEdit"));
        edit->setText(QStringLiteral("Reports 2026"));
        static_cast<QDialog*>(window)->accept();
        return true;
    });
    dialog.getUI()->createFolderButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(findItem(tree, "Reports 2026") != nullptr, 20000);
    QTreeWidgetItem* created = findItem(tree, "Reports 2026");
    QCOMPARE(created->parent(), drafts);
    // The new folder is placed under the selected one, and that parent is expanded to show it.
    QVERIFY(drafts->isExpanded());
    tree->setCurrentItem(created);
    QCOMPARE(dialog.getFolder()->getParentFolderId(), drafts_id);

    // The service has it under the same parent.
    const QString db = service_.dataDir() + QStringLiteral("/service.db");
    QCOMPARE(tarnvale::testing::sqlite(
                 db, QStringLiteral("select parent_id from folders where name='Reports 2026'")),
             QString::number(drafts_id));
}

void TestAddressBookAndFolders::chooserDeletesButRefusesTheRoot() {
    SelectFolderDialog dialog;
    QTreeWidget* tree = dialog.getUI()->folderTreeWidget;
    QTRY_VERIFY_WITH_TIMEOUT(findItem(tree, "Shared") != nullptr, 20000);

    // Asking to delete the root only shows a message box: the button stays usable and the single
    // top-level item is kept.
    tree->setCurrentItem(tree->topLevelItem(0));
    dialog.getUI()->deleteFolderButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer_->texts(), QStringList{"Can't delete root folder!"}, 5000);
    answerer_->takeBoxes();
    QVERIFY(dialog.getUI()->deleteFolderButton->isEnabled());
    QVERIFY(tree->topLevelItemCount() == 1);

    tree->setCurrentItem(findItem(tree, "Shared"));
    dialog.getUI()->deleteFolderButton->click();
    // The button is disabled while the deletion request runs and enabled again once the item has
    // left the tree.
    QVERIFY(!dialog.getUI()->deleteFolderButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(findItem(tree, "Shared") == nullptr, 20000);
    QVERIFY(dialog.getUI()->deleteFolderButton->isEnabled());
    const QString db = service_.dataDir() + QStringLiteral("/service.db");
    QCOMPARE(tarnvale::testing::sqlite(
                 db, QStringLiteral("select count(*) from folders where name='Shared'")),
             QStringLiteral("0"));

    // Delete with nothing selected only shows a message box asking for a selection.
    tree->clearSelection();
    dialog.getUI()->deleteFolderButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer_->texts(), QStringList{"Please, select item!"}, 5000);
    answerer_->takeBoxes();
}

void TestAddressBookAndFolders::failedDeletionAllowsAnotherTry() {
    SelectFolderDialog dialog;
    QTreeWidget* tree = dialog.getUI()->folderTreeWidget;
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, 20000);
    // A folder the service does not know.
    auto* ghost = new Folder(QStringLiteral("Ghost"), QString());
    ghost->setId(987654);
    // Its parent is the root's id, looked up through the dialog's item-to-folder map, so it is
    // attached under the root.
    ghost->setParenId(dialog.getFolders().value(tree->topLevelItem(0))->getId());
    dialog.attachToTree(ghost);
    tree->setCurrentItem(findItem(tree, "Ghost"));
    dialog.getUI()->deleteFolderButton->click();
    // The button coming back on marks the end of the request; exactly one message box must have
    // appeared, it must report the failure, and the item must stay in the tree.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.getUI()->deleteFolderButton->isEnabled(), 20000);
    const QStringList texts = answerer_->takeTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().startsWith(QStringLiteral("Operation is failed!")),
             qPrintable(texts.first()));
    QVERIFY(findItem(tree, "Ghost") != nullptr);
}

int main(int argc, char* argv[]) {
    // Loads the compiled "tarnvale" resources that the dialogs draw from; QApplication must exist
    // before any widget is built.
    Q_INIT_RESOURCE(tarnvale);
    QApplication application(argc, argv);
    TestAddressBookAndFolders test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_address_book_and_folders.moc"
