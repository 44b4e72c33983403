/*
 * Main window that lists recognized tokens in a tree (each token, then its certificates) and in a
 * table of certificate rows, and sends its four buttons to sheets. Slot events arrive through
 * insertSlot and removeSlot. An insertion is queued to the event loop, rebuilds a VZToken from the
 * module and stores it in m_dictToken by slot key, with its rows in m_certArray; both views are
 * rebuilt from those two. m_sheetBusy and m_dictCurrentClass track the open sheet per slot, and
 * every sheet ends through funEnd, which frees the slot, refreshes after a rename and runs any
 * pending forced password change.
 */
#include "tool/VZAppDelegate.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QSplitter>
#include <QVBoxLayout>

#include "tool/CertDetailsDialog.h"
#include "tool/Texts.h"
#include "tool/VZCertInfoController.h"
#include "tool/VZChangePasswordController.h"
#include "tool/VZChangeTokenNameController.h"

namespace hm {

namespace {
// Tree items carry the slot id under these roles, and certificate children carry their certificate
// key as well. selectedSlot and selectedCertIndex read them back.
constexpr int kSlotRole = Qt::UserRole + 1;
constexpr int kCertIndexRole = Qt::UserRole + 2;

// The slot id in decimal keys every per-slot map and list, so slot 3 becomes "3", and refresh
// parses it back with toULongLong.
QString KeyOf(CK_SLOT_ID id) { return QString::number(static_cast<qulonglong>(id)); }

QPushButton* Button(QWidget* parent, const char* name, const char* textKey) {
    auto* button = new QPushButton(Tr(textKey), parent);
    button->setObjectName(name);
    return button;
}
}  // namespace

VZAppDelegate::VZAppDelegate() {
    setObjectName("window");
    buildUi();
    // openChangeSheet uses m_forcedSheet for forced changes and m_changeSheet otherwise. The
    // forced one can hand over to the normal sheet through needNormalSheet.
    m_changeSheet = new VZChangePasswordController(this, true);
    m_forcedSheet = new VZChangePasswordController(this, false);
    m_certSheet = new VZCertInfoController(this);
    for (SheetBase* sheet : std::initializer_list<SheetBase*>{m_changeSheet, m_forcedSheet, m_certSheet})
        connect(sheet, &SheetBase::ended, this, &VZAppDelegate::funEnd);
    connect(m_forcedSheet, &VZChangePasswordController::needNormalSheet, this,
            [this](const QString& key) { openChangeSheet(key, false); });
    // The buttons stay disabled until doInsertSlot recognizes a token.
    setButtonEnable(false);
}

VZAppDelegate::~VZAppDelegate() { stopMonitor(); }

void VZAppDelegate::buildUi() {
    setWindowTitle(Tr("App Title"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* splitter = new QSplitter(Qt::Vertical, central);
    m_outlineView = new QTreeView(splitter);
    m_outlineView->setObjectName("m_outlineView");
    m_treeModel = new QStandardItemModel(this);
    m_outlineView->setModel(m_treeModel);
    m_outlineView->setHeaderHidden(true);
    m_outlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tokenView = new QTableView(splitter);
    m_tokenView->setObjectName("m_tokenView");
    // Two columns, token label and certificate text, filled by reloadRows.
    m_listModel = new QStandardItemModel(0, 2, this);
    m_listModel->setHorizontalHeaderLabels({Tr("USBKEY"), Tr("CERTIFICATE")});
    m_tokenView->setModel(m_listModel);
    m_tokenView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tokenView->horizontalHeader()->setStretchLastSection(true);
    m_tokenView->verticalHeader()->hide();
    layout->addWidget(splitter);
    auto* buttons = new QHBoxLayout;
    m_refreshButton = Button(central, "m_refreshButton", "Refresh");
    m_showCertButton = Button(central, "m_showCertButton", "Show Certificate");
    m_changePasswordButton = Button(central, "m_changePasswordButton", "Change Password");
    m_changeTokenNameButton = Button(central, "m_changeTokenNameButton", "Change USB Key Name");
    for (QPushButton* b : {m_refreshButton, m_showCertButton, m_changePasswordButton, m_changeTokenNameButton})
        buttons->addWidget(b);
    layout->addLayout(buttons);
    setCentralWidget(central);
    connect(m_refreshButton, &QPushButton::clicked, this, &VZAppDelegate::refresh);
    connect(m_showCertButton, &QPushButton::clicked, this, &VZAppDelegate::showCert);
    connect(m_changePasswordButton, &QPushButton::clicked, this, &VZAppDelegate::changePassword);
    connect(m_changeTokenNameButton, &QPushButton::clicked, this, &VZAppDelegate::changeTokenName);
    resize(640, 460);
}

bool VZAppDelegate::startMonitor(VZMgrCPKCS11* module) {
    // There is only one slot manager: a second start returns false without replacing it.
    if (m_slotMgr) return false;
    m_slotMgr = std::make_unique<VZSlotMgr>(module, this);
    return m_slotMgr->startMonitor();
}

void VZAppDelegate::stopMonitor() {
    // This is called both on aboutToQuit and from the destructor, and does nothing when no manager
    // was made.
    if (m_slotMgr) m_slotMgr->stopMonitor();
}

void VZAppDelegate::setButtonEnable(bool enable) {
    for (QPushButton* b : {m_refreshButton, m_showCertButton, m_changePasswordButton, m_changeTokenNameButton})
        b->setEnabled(enable);
}

// ---- tokens in and out ---------------------------------------------------------------------

void VZAppDelegate::insertSlot(VZSlot* slot) {
    // The slot is only marked here. The token itself is read later, from the id, in this window's
    // event loop.
    slot->setIsRefresh(false);
    insertSlotLater(slot->getSlotId(), false);
}

void VZAppDelegate::insertSlotLater(CK_SLOT_ID id, bool isRefresh) {
    // Queued, so the token is read in this window's thread after the current event returns,
    // whichever thread reported the slot.
    QMetaObject::invokeMethod(this, [this, id, isRefresh] { doInsertSlot(id, isRefresh); },
                              Qt::QueuedConnection);
}

void VZAppDelegate::doInsertSlot(CK_SLOT_ID id, bool isRefresh) {
    // A queued insertion with no manager or no module is dropped.
    if (!m_slotMgr) return;
    VZMgrCPKCS11* module = VZMgrCPKCS11::getVZMgrCPKCS11Inst();
    if (module == nullptr) return;
    auto token = std::make_shared<VZToken>(module->GetP11Func(), module->GetP11AuxFunc());
    token->setSlotId(id);
    // An unrecognized token adds nothing and leaves the buttons as they are.
    if (!token->getSlot().isTokenRecognized()) return;
    const QString key = KeyOf(id);
    // A slot already listed keeps its first token, so a duplicate insertion only re-enables the
    // buttons and rebuilds the tree.
    if (!m_dictToken.count(key)) {
        m_dictToken[key] = token;
        insertToken(token, isRefresh);
    }
    setButtonEnable(true);
    reloadTree();
}

void VZAppDelegate::insertToken(const std::shared_ptr<VZToken>& token, bool isRefresh) {
    const QString key = KeyOf(token->getSlot().getSlotId());
    const QString label = QString::fromStdString(token->getSlot().getTokenName());
    // A token that asks for a password change is queued for the forced sheet, but not on refresh,
    // so a refresh does not ask again. The queued call lets the current insertion finish first.
    if (!isRefresh && token->getSlot().isNeedChangePassword()) {
        m_pendingForced.push_back(key);
        QMetaObject::invokeMethod(this, &VZAppDelegate::runPendingForced, Qt::QueuedConnection);
    }
    // There is one row per certificate. A labelled token without certificates still gets one row
    // with a null cert, shown as <NULL>, while an unlabelled token without certificates gets none.
    for (const auto& [certKey, info] : token->getCertArray())
        m_certArray.push_back(Row{key, QString::fromStdString(certKey), info.get(), label,
                                  QString::fromStdString(info->getCertModule())});
    if (token->getCertArray().empty() && !label.isEmpty())
        m_certArray.push_back(Row{key, {}, nullptr, label, {}});
    reloadRows();
}

void VZAppDelegate::removeSlot(CK_SLOT_ID id, VZSlot*) {
    const QString key = KeyOf(id);
    // Any sheet open for the slot is ended first; then its pending forced change, its rows and its
    // token are dropped.
    funEnd(0, key);
    m_pendingForced.erase(std::remove(m_pendingForced.begin(), m_pendingForced.end(), key),
                          m_pendingForced.end());
    m_certArray.erase(std::remove_if(m_certArray.begin(), m_certArray.end(),
                                     [&](const Row& r) { return r.slotId == key; }),
                      m_certArray.end());
    m_dictToken.erase(key);
    reloadRows();
    reloadTree();
    // The buttons turn off only when no row is left at all.
    if (m_certArray.empty()) setButtonEnable(false);
}

void VZAppDelegate::refresh() {
    std::vector<QString> keys;
    // Keys are copied before the clear, then each slot is reinserted through the queue with
    // isRefresh true, which skips forced changes. The tree is rebuilt by each reinsertion.
    for (const auto& entry : m_dictToken) keys.push_back(entry.first);
    m_dictToken.clear();
    m_certArray.clear();
    reloadRows();
    for (const QString& key : keys) insertSlotLater(key.toULongLong(), true);
}

// ---- views ---------------------------------------------------------------------------------

void VZAppDelegate::reloadTree() {
    // The tree is rebuilt from m_dictToken each time, so the current selection does not survive.
    m_treeModel->clear();
    for (const auto& [key, token] : m_dictToken) {
        auto* node = new QStandardItem(QString::fromStdString(token->getSlot().getTokenName()));
        node->setData(key.toULongLong(), kSlotRole);
        for (const auto& [certKey, info] : token->getCertArray()) {
            auto* child = new QStandardItem(QString::fromStdString(info->getSubjectName()) + "-" +
                                            QString::fromStdString(info->getCertType()));
            child->setData(key.toULongLong(), kSlotRole);
            child->setData(QString::fromStdString(certKey), kCertIndexRole);
            node->appendRow(child);
        }
        m_treeModel->appendRow(node);
    }
    m_outlineView->expandAll();
}

void VZAppDelegate::reloadRows() {
    m_listModel->setRowCount(0);
    for (const Row& row : m_certArray) {
        // A row without a certificate shows "<NULL>"; otherwise it shows the subject followed by
        // the serial in brackets, with empty brackets when the serial is absent.
        QString certText = "<NULL>";
        if (row.cert != nullptr)
            certText = QString::fromStdString(row.cert->getSubjectName()) + "[" +
                       QString::fromStdString(row.cert->getSerialNumber().value_or("")) + "]";
        m_listModel->appendRow({new QStandardItem(row.usbKey), new QStandardItem(certText)});
    }
}

std::optional<CK_SLOT_ID> VZAppDelegate::selectedSlot() const {
    const QModelIndex index = m_outlineView->currentIndex();
    // Nothing selected gives no slot. Token and certificate items both carry the slot id, so
    // either one selects the token.
    if (!index.isValid()) return std::nullopt;
    return static_cast<CK_SLOT_ID>(index.data(kSlotRole).toULongLong());
}

QString VZAppDelegate::selectedCertIndex() const {
    // The result is empty when nothing or a token node is selected, and showCert treats that as no
    // certificate.
    return m_outlineView->currentIndex().data(kCertIndexRole).toString();
}

// ---- sheets --------------------------------------------------------------------------------

void VZAppDelegate::funEnd(long result, const QString& key) {
    // Erasing before stop matters: stop emits ended, which comes back here and finds no entry. An
    // end for a slot with no open sheet is ignored the same way.
    auto it = m_dictCurrentClass.find(key);
    if (it == m_dictCurrentClass.end()) return;
    QPointer<QWidget> sheet = it->second;
    m_dictCurrentClass.erase(it);
    // The certificate panel never sets m_sheetBusy, so it is only closed and freed, without
    // touching the busy flag or pending forced changes.
    if (sheet && sheet == m_certPanel) {
        m_certPanel->hide();
        m_certPanel->deleteLater();
        return;
    }
    if (auto* controller = qobject_cast<SheetBase*>(sheet.data())) controller->stop();
    m_sheetBusy = false;
    // A rename result reloads every token so the new name appears.
    if (result == SheetBase::kRenameDone) refresh();
    // Queued, so a forced change starts only after the ending sheet's handling has returned.
    QMetaObject::invokeMethod(this, &VZAppDelegate::runPendingForced, Qt::QueuedConnection);
}

void VZAppDelegate::openChangeSheet(const QString& key, bool forced) {
    auto it = m_dictToken.find(key);
    // m_sheetBusy allows one sheet at a time across all slots, and a slot missing from m_dictToken
    // opens nothing.
    if (it == m_dictToken.end() || m_sheetBusy) return;
    VZChangePasswordController* sheet = forced ? m_forcedSheet : m_changeSheet;
    sheet->setToken(it->second);
    // When the sheet does not start, nothing is recorded and the window stays free.
    if (!sheet->changePassword(key)) return;
    m_sheetBusy = true;
    m_dictCurrentClass[key] = sheet;
}

// A forced change waits until no sheet is open; a refresh or a removal may have made it moot.
void VZAppDelegate::runPendingForced() {
    // Keys are dropped as they are tried. A stale key, or a token that no longer needs a change,
    // is skipped, and the loop stops once a sheet opens.
    while (!m_sheetBusy && !m_pendingForced.empty()) {
        const QString key = m_pendingForced.front();
        m_pendingForced.pop_front();
        auto it = m_dictToken.find(key);
        if (it != m_dictToken.end() && it->second->getSlot().isNeedChangePassword())
            openChangeSheet(key, true);
    }
}

void VZAppDelegate::changePassword() {
    const auto slot = selectedSlot();
    if (!slot || m_sheetBusy) return;
    const QString key = KeyOf(*slot);
    auto it = m_dictToken.find(key);
    if (it == m_dictToken.end()) return;
    // With zero retries left, the locked alert is shown in place of the sheet, queued so it opens
    // after the click handler returns.
    if (it->second->getRetryTimes() == 0) {
        QMetaObject::invokeMethod(this, &VZAppDelegate::showKeyLocked, Qt::QueuedConnection);
        return;
    }
    openChangeSheet(key, false);
}

void VZAppDelegate::changeTokenName() {
    const auto slot = selectedSlot();
    if (!slot || m_sheetBusy) return;
    const QString key = KeyOf(*slot);
    auto it = m_dictToken.find(key);
    if (it == m_dictToken.end()) return;
    // A fresh rename sheet is made for each use, and the previous one is freed later. Each new
    // sheet is wired to funEnd like the fixed sheets.
    if (m_renameSheet) m_renameSheet->deleteLater();
    m_renameSheet = new VZChangeTokenNameController(this);
    connect(m_renameSheet, &SheetBase::ended, this, &VZAppDelegate::funEnd);
    m_renameSheet->setToken(it->second);
    if (!m_renameSheet->changeTokenName(key)) return;
    m_sheetBusy = true;
    m_dictCurrentClass[key] = m_renameSheet;
}

void VZAppDelegate::showCert() {
    const QString certIndex = selectedCertIndex();
    auto row = std::find_if(m_certArray.begin(), m_certArray.end(), [&](const Row& r) {
        // An empty index never matches, so selecting a token node finds no row.
        return !certIndex.isEmpty() && r.certIndex == certIndex;
    });
    // Nothing opens while a sheet is busy, or while this slot already has a sheet or panel open.
    if (row == m_certArray.end() || m_sheetBusy || m_dictCurrentClass.count(row->slotId)) return;
    // Rows whose module text is "65" go to m_certSheet, which marks the window busy. Other rows
    // get a CertDetailsDialog panel that leaves m_sheetBusy unset.
    if (row->module == "65") {
        if (!m_certSheet->showCertificate(row->cert, row->slotId)) return;
        m_sheetBusy = true;
        m_dictCurrentClass[row->slotId] = m_certSheet;
        return;
    }
    m_certPanel = new CertDetailsDialog(row->cert->getCertData(), this);
    const QString key = row->slotId;
    // Closing the panel ends it through funEnd, which recognizes m_certPanel and frees it.
    connect(m_certPanel, &CertDetailsDialog::closedByUser, this, [this, key] { funEnd(0, key); });
    m_dictCurrentClass[key] = m_certPanel.data();
    m_certPanel->open();
}

void VZAppDelegate::showKeyLocked() {
    // The alert deletes itself when closed, and m_lockedAlert keeps a pointer to it.
    auto* alert = new QMessageBox(QMessageBox::Information, Tr("App Title"), Tr("USBKey Locked."),
                                  QMessageBox::Ok, this);
    alert->setObjectName("lockedAlert");
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    m_lockedAlert = alert;
    alert->open();
}

}  // namespace hm
