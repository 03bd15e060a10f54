// The explorer window's panes: the folder tree (CDirView), the file list (CKVExplorerView) and the logo
// bar (CKVLogoBar).
#pragma once

#include <QTreeView>
#include <QWidget>

namespace ferry::winqt {

// A popup menu is asked for at a global position (for the keyboard: at the current item).
class CDirView : public QTreeView {
    Q_OBJECT
public:
    explicit CDirView(QWidget* parent = nullptr);
signals:
    void popupRequested(const QPoint& globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class CKVExplorerView : public QTreeView {
    Q_OBJECT
public:
    explicit CKVExplorerView(QWidget* parent = nullptr);
    // Sets the columns to their share of the view's width (3/8, 1/8, 2/8, 1/8, 1/8).
    void applyColumnWidths();
signals:
    void popupRequested(const QPoint& globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool m_widthsSet = false;
};

class CKVLogoBar : public QWidget {
    Q_OBJECT
public:
    explicit CKVLogoBar(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace ferry::winqt
