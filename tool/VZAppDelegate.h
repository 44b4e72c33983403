// The main window: the tokens and their certificates as a tree and as a two-column list,
// the four actions, and the bookkeeping that keeps one sheet open at a time.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tool/CertDetailsDialog.h"
#include "tool/VZSlotMgr.h"
#include "tool/VZToken.h"

namespace hm {

class VZCertInfoController;
class VZChangePasswordController;
class VZChangeTokenNameController;

class VZAppDelegate : public QMainWindow, public SlotEventSink {
    Q_OBJECT
public:
    // A row of the two-column list.
    struct Row {
        QString slotId;
        QString certIndex;                // empty for a token without certificates
        const VZCertInfo* cert = nullptr;  // owned by the token in m_dictToken
        QString usbKey;
        QString module;
    };

    VZAppDelegate();
    ~VZAppDelegate() override;

    // Starts the slot manager over the loaded module.
    bool startMonitor(VZMgrCPKCS11* module);
    // Ends the slot-event thread (stop flag, C_Finalize, join); done at aboutToQuit.
    void stopMonitor();

    // SlotEventSink
    void insertSlot(VZSlot* slot) override;
    void removeSlot(CK_SLOT_ID id, VZSlot* slot) override;

    const std::vector<Row>& rows() const { return m_certArray; }
    QStandardItemModel* treeModel() const { return m_treeModel; }
    QTreeView* outlineView() const { return m_outlineView; }
    bool sheetOpen() const { return m_sheetBusy; }
    VZChangePasswordController* changeSheet() const { return m_changeSheet; }
    VZChangePasswordController* forcedSheet() const { return m_forcedSheet; }
    VZChangeTokenNameController* renameSheet() const { return m_renameSheet; }
    VZCertInfoController* certSheet() const { return m_certSheet; }
    CertDetailsDialog* certPanel() const { return m_certPanel; }
    QWidget* lockedAlert() const { return m_lockedAlert; }

public slots:
    void refresh();
    void showCert();
    void changePassword();
    void changeTokenName();
    void funEnd(long result, const QString& key);

private:
    void buildUi();
    void setButtonEnable(bool enable);
    void insertSlotLater(CK_SLOT_ID id, bool isRefresh);
    void doInsertSlot(CK_SLOT_ID id, bool isRefresh);
    void insertToken(const std::shared_ptr<VZToken>& token, bool isRefresh);
    void reloadTree();
    void reloadRows();
    std::optional<CK_SLOT_ID> selectedSlot() const;
    QString selectedCertIndex() const;
    void openChangeSheet(const QString& key, bool forced);
    void runPendingForced();
    void showKeyLocked();

    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_showCertButton = nullptr;
    QPushButton* m_changePasswordButton = nullptr;
    QPushButton* m_changeTokenNameButton = nullptr;
    QTreeView* m_outlineView = nullptr;
    QTableView* m_tokenView = nullptr;
    QStandardItemModel* m_treeModel = nullptr;
    QStandardItemModel* m_listModel = nullptr;

    std::unique_ptr<VZSlotMgr> m_slotMgr;
    std::map<QString, std::shared_ptr<VZToken>> m_dictToken;
    std::vector<Row> m_certArray;
    std::map<QString, QPointer<QWidget>> m_dictCurrentClass;  // the open sheet per slot key
    bool m_sheetBusy = false;              // one controller sheet at a time
    std::deque<QString> m_pendingForced;  // forced changes waiting for the open sheet

    VZChangePasswordController* m_changeSheet = nullptr;
    VZChangePasswordController* m_forcedSheet = nullptr;
    VZChangeTokenNameController* m_renameSheet = nullptr;
    VZCertInfoController* m_certSheet = nullptr;
    QPointer<CertDetailsDialog> m_certPanel;
    QPointer<QWidget> m_lockedAlert;
};

}  // namespace hm
