/*
 * Qt views for the explorer window: a folder tree, a file list and a painted title bar. Both tree
 * views emit popupRequested with a global point instead of showing a menu themselves, and
 * popupPoint picks that point for both mouse and keyboard requests. The file list sets its five
 * column widths once, on the first show after it has a model.
 */
#include "winqt/views.h"

#include "win/messages.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <algorithm>

namespace ferry::winqt {

namespace {

QPoint popupPoint(QTreeView* view, QContextMenuEvent* event) {
    // From the keyboard, the menu is anchored 16 px into the current row at its vertical centre,
    // or at (8, 8) of the viewport when there is no current row. A mouse request uses the cursor
    // position.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        const QModelIndex current = view->currentIndex();
        const QRect r = current.isValid() ? view->visualRect(current) : QRect();
        const QPoint at = r.isValid() ? QPoint(r.left() + 16, r.center().y()) : QPoint(8, 8);
        return view->viewport()->mapToGlobal(at);
    }
    return event->globalPos();
}

} // namespace

CDirView::CDirView(QWidget* parent) : QTreeView(parent) {
    setObjectName(QStringLiteral("CDirView"));
    setAccessibleName(QStringLiteral("Folders"));
    setHeaderHidden(true);
    header()->setAccessibleName(QStringLiteral("Folders"));
    setRootIsDecorated(true); // buttons and lines at the root
    setItemsExpandable(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
}

void CDirView::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() != QContextMenuEvent::Keyboard) {
        const QModelIndex at = indexAt(event->pos());
        // A click on empty space opens no popup. A click on a row makes that row current, so the
        // popup acts on it.
        if (!at.isValid())
            return;
        setCurrentIndex(at);
    }
    emit popupRequested(popupPoint(this, event));
}

CKVExplorerView::CKVExplorerView(QWidget* parent) : QTreeView(parent) {
    setObjectName(QStringLiteral("CKVExplorerView"));
    setAccessibleName(QStringLiteral("Files"));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setTabKeyNavigation(false);
    header()->setAccessibleName(QStringLiteral("Columns"));
    header()->setSectionsClickable(false); // the program never reorders the list
    header()->setSortIndicatorShown(false);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
}

void CKVExplorerView::applyColumnWidths() {
    // Shares of the width, but never so narrow that a heading or a date is cut: the name gives way.
    static constexpr int eighths[] = {3, 1, 2, 1, 1};
    const int width = viewport()->width();
    // Room for the header margin on both sides, plus 8 px.
    const int margin = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
    int others = 0;
    for (int c = 1; c < 5; ++c) {
        int w = width * eighths[c] / 8;
        w = std::max(w, header()->sectionSizeHint(c));
        if (c == 3)
            w = std::max(w, fontMetrics().horizontalAdvance(QStringLiteral("May-30-2026")) + margin);
        setColumnWidth(c, w);
        others += w;
    }
    // The name column takes what is left, but never less than twice its header hint, so the total
    // can exceed the viewport and scroll.
    setColumnWidth(0, std::max(width - others, header()->sectionSizeHint(0) * 2));
}

void CKVExplorerView::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    // Applied only once, and only when there is a model, because the columns come from the model;
    // later resizes do not re-apply the widths here.
    if (!m_widthsSet && model() != nullptr) {
        m_widthsSet = true;
        applyColumnWidths();
    }
}

void CKVExplorerView::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() != QContextMenuEvent::Keyboard) {
        const QModelIndex at = indexAt(event->pos());
        // A click on an unselected row makes it current. A click on a row that is already selected
        // keeps a multi-row selection as it is.
        if (at.isValid() && !selectionModel()->isRowSelected(at.row(), at.parent()))
            setCurrentIndex(at);
    }
    if (!selectionModel()->hasSelection())
        return; // the popup only for a selection
    emit popupRequested(popupPoint(this, event));
}

CKVLogoBar::CKVLogoBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CKVLogoBar"));
    // The app title serves as both the accessible name and the text that paintEvent draws.
    setAccessibleName(
        QString::fromUtf16(win::text::kAppTitle.data(), static_cast<qsizetype>(win::text::kAppTitle.size())));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CKVLogoBar::sizeHint() const {
    // With the Fixed vertical policy, the bar stays 46 px tall.
    return {600, 46};
}

void CKVLogoBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), 0);
    g.setColorAt(0, QColor(0x1f, 0x4e, 0x8c));
    g.setColorAt(1, QColor(0x5b, 0x8f, 0xc9));
    p.fillRect(rect(), g);

    // A padlock on a drive: the mark of the utility.
    const int h = height();
    // The padlock scales with the bar's height: its body starts at 42% of the height and fills 40%
    // of it.
    const QRectF body(14, h * 0.42, 22, h * 0.40);
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    shackle.moveTo(body.left() + 5, body.top());
    // Sweeps from 180 to 0 degrees through the top, drawing the shackle as an upper half-ring
    // above the body.
    shackle.arcTo(QRectF(body.left() + 5, body.top() - 12, body.width() - 10, 22), 180, -180);
    p.drawPath(shackle);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf2, 0xc1, 0x4e));
    p.drawRoundedRect(body, 3, 3);

    QFont f = font();
    f.setBold(true);
    f.setPixelSize(h * 40 / 100);
    p.setFont(f);
    p.setPen(Qt::white);
    // The text starts at x = 50, right of the padlock, whose body ends at x = 36.
    p.drawText(QRect(50, 0, width() - 60, h), Qt::AlignVCenter | Qt::AlignLeft, accessibleName());
}

} // namespace ferry::winqt
