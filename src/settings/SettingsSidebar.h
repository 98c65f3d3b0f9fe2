#pragma once

#include "settings/SettingsTab.h"

#include <QAbstractButton>
#include <QWidget>

#include <vector>

namespace tolvane {

// One tab in the sidebar: symbol and title on a rounded accent background when selected.
class SidebarItem : public QAbstractButton {
    Q_OBJECT
public:
    explicit SidebarItem(SettingsTab tab, QWidget* parent = nullptr);

    SettingsTab tab() const { return m_tab; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    // The rounded background's rectangle inside the item.
    QRect highlightRect() const;
    // Where the tab's symbol is drawn inside the item.
    QRect symbolRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SettingsTab m_tab;
    bool m_selected = false;
};

// The left column of the settings window: header, the tabs, and the version footer.
class SettingsSidebar : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSidebar(const QString& version, QWidget* parent = nullptr);

    void setSelectedTab(SettingsTab tab);
    const std::vector<SidebarItem*>& items() const { return m_items; }
    SidebarItem* item(SettingsTab tab) const;

signals:
    void tabPressed(tolvane::SettingsTab tab);

private:
    std::vector<SidebarItem*> m_items;
};

// The application's mark: a caption bubble filled with a blue-to-purple gradient.
QPixmap applicationMark(int size, qreal devicePixelRatio);

} // namespace tolvane
