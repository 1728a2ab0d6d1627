/*
 * Builds a one-column tree with an all-tasks root and one child per other category, each item
 * carrying its Category number in Qt::UserRole. Lookups by category go through ItemOf, which
 * searches the children for that number. The current item's number is the selected category, and
 * every change of the current item is re-emitted as categoryChanged.
 */
#include "tasks_category_tree.h"

#include <QHeaderView>

#include "app_icons.h"
#include "language_table.h"

namespace pellago {

namespace {

// One row per category, giving its text key and its icon.
struct CategoryRow {
    CTasksCatagoryTree::Category m_category;
    const char16_t* m_szKey;
    int m_nImage;  // a state image, -1 the program icon
};

constexpr CategoryRow kRows[] = {
    {CTasksCatagoryTree::kAllTasks, u"ID_TASKS", -1},  // the program's own icon
    {CTasksCatagoryTree::kRunningTasks, u"ID_ACTIVE_TASK", kStateImageDownloading},
    {CTasksCatagoryTree::kQueuedTasks, u"ID_QUEUED_TASK", kStateImageQueued},
    {CTasksCatagoryTree::kCompletedTasks, u"ID_COMPLETED_TASK", kStateImageCompleted},
    {CTasksCatagoryTree::kStoppedTasks, u"ID_STOPPED_TASK", kStateImageStopped},
};

}  // namespace

CTasksCatagoryTree::CTasksCatagoryTree(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(false);
    setIndentation(14);
    auto* root = new QTreeWidgetItem(this);
    root->setData(0, Qt::UserRole, kAllTasks);
    // The loop starts at 1 because kRows[0] is the root created above. This relies on kAllTasks
    // being first in kRows.
    for (size_t i = 1; i < std::size(kRows); ++i) {
        auto* item = new QTreeWidgetItem(root);
        item->setData(0, Qt::UserRole, kRows[i].m_category);
    }
    // Icons are set through ItemOf, so each row reaches its item by category number rather than by
    // position.
    for (const CategoryRow& row : kRows)
        ItemOf(row.m_category)->setIcon(0, row.m_nImage < 0 ? ApplicationIcon() : StateIcon(row.m_nImage));
    expandAll();
    // The root is made current before the connect below, so construction emits no categoryChanged.
    setCurrentItem(root);
    connect(this, &QTreeWidget::currentItemChanged, this, [this] { emit categoryChanged(); });
}

QTreeWidgetItem* CTasksCatagoryTree::ItemOf(Category category) const {
    // Rows in kRows order, which need not be the numbers' order.
    QTreeWidgetItem* root = topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i)
        if (root->child(i)->data(0, Qt::UserRole).toInt() == category) return root->child(i);
    // kAllTasks, and any number with no child, falls back to the root.
    return root;
}

CTasksCatagoryTree::Category CTasksCatagoryTree::SelectedCategory() const {
    QTreeWidgetItem* item = currentItem();
    // No current item counts as all tasks.
    return item != nullptr ? static_cast<Category>(item->data(0, Qt::UserRole).toInt()) : kAllTasks;
}

void CTasksCatagoryTree::SelectCategory(Category category) { setCurrentItem(ItemOf(category)); }

void CTasksCatagoryTree::ApplyTexts(const LanguageTable& texts) {
    for (const CategoryRow& row : kRows) ItemOf(row.m_category)->setText(0, texts.GetText(QString::fromUtf16(row.m_szKey)));
}

}  // namespace pellago
