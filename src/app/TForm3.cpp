/*
 * Builds the main Qt window from the design tables and ties it to FrontEnd: button clicks, timer
 * ticks and time-field edits go to frontEnd_, and the WindowPort methods let FrontEnd and its
 * operations change the controls. Those methods may be called off the window's thread, so each one
 * reaches the controls through onGui, which blocks the caller until the window has made the
 * change. The shown_ filter decides which status, progress and alert changes reach the screen. A
 * close goes ahead only through closeNow or when frontEnd_->closeRequested allows it.
 */
#include "app/TForm3.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <string_view>
#include <type_traits>

#include "app/HistoryModel.h"
#include "frontend/Design.h"
#include "frontend/WindowRules.h"

namespace mirevo {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

const design::Control& DesignOf(const char* name) { return *design::Find(name); }

QColor DesignColor(design::Color c) { return QColor(c.red, c.green, c.blue); }

QString ColorStyle(design::Color c) {
  return QString("color: rgb(%1, %2, %3);").arg(c.red).arg(c.green).arg(c.blue);
}

// Lists every design face, so Qt falls back to the next family when one is missing; the size is in
// pixels, not points.
QFont WindowFont(design::Font font) {
  QFont f;
  QStringList faces;
  for (const char* face : design::kFontFaces) faces << face;
  f.setFamilies(faces);
  f.setPixelSize(font.pixelSize);
  f.setBold(font.bold);
  return f;
}

// A button's picture, drawn from the design's description of it.
QIcon DrawPicture(const design::Picture& picture) {
  // A square pixmap, grid pixels each way, transparent wherever no shape paints.
  QPixmap pm(picture.grid, picture.grid);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < picture.count; ++i) {
    const design::Shape& s = picture.shapes[static_cast<std::size_t>(i)];
    // A negative red component stands for no pen; the brush below uses the same mark.
    if (s.pen.red < 0)
      p.setPen(Qt::NoPen);
    else
      p.setPen(QPen(DesignColor(s.pen), s.penWidth));
    if (s.brush.red < 0)
      p.setBrush(Qt::NoBrush);
    else
      p.setBrush(DesignColor(s.brush));
    // points holds x, y, width and height for ellipses, rectangles and arcs; a line reads them as
    // two end points, and a polygon reads count x,y pairs.
    const QRectF box(s.points[0], s.points[1], s.points[2], s.points[3]);
    switch (s.kind) {
      case design::Shape::Ellipse:
        p.drawEllipse(box);
        break;
      case design::Shape::Rectangle:
        p.drawRect(box);
        break;
      case design::Shape::Polygon: {
        QPolygonF polygon;
        for (int k = 0; k < s.count; ++k)
          polygon << QPointF(s.points[static_cast<std::size_t>(2 * k)],
                             s.points[static_cast<std::size_t>(2 * k + 1)]);
        p.drawPolygon(polygon);
        break;
      }
      case design::Shape::Line:
        p.drawLine(QPointF(s.points[0], s.points[1]), QPointF(s.points[2], s.points[3]));
        break;
      case design::Shape::Arc:
        // QPainter takes arc angles in sixteenths of a degree, so 90 degrees becomes 1440.
        p.drawArc(box, static_cast<int>(s.startDegrees * 16), static_cast<int>(s.spanDegrees * 16));
        break;
    }
  }
  return QIcon(pm);
}

}  // namespace

TForm3::TForm3(QWidget* parent) : TForm3(Options{}, parent) {}

// frontEnd_ is made before the controls and the timer, since the timer's slot and the controls'
// signals call into it.
TForm3::TForm3(Options options, QWidget* parent) : QWidget(parent) {
  FrontEndHost& host = *this;
  frontEnd_ = std::make_unique<FrontEnd>(*this, host, std::move(options));
  buildControls();
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kTickMilliseconds);
  connect(Timer1, &QTimer::timeout, this, &TForm3::Timer1Timer);
  Timer1->start();
}

// Stops the ticks first so no new work starts, then runs a local event loop until a running
// operation reports its end, before the members are destroyed.
TForm3::~TForm3() {
  Timer1->stop();
  waitForOperation();
}

void TForm3::buildControls() {
  setObjectName("Form3");
  setWindowTitle(design::kInitialCaption);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFont(WindowFont(design::kWindowFont));
  resize(design::kClientWidth, design::kClientHeight);
  setAutoFillBackground(true);
  setPalette(QApplication::palette());  // the system's button-face colour

  // Each control as the design has it: its name, place (inside its frame, for a list in
  // one), caption, font, colour and picture.
  auto place = [](QWidget* w, const char* name) {
    const design::Control& c = DesignOf(name);
    w->setObjectName(name);
    QRect geometry(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
    // Design coordinates are relative to the whole window; subtracting the frame's corner makes
    // them relative to the Qt parent, as for ListBox2 inside GroupBox1.
    if (const design::Control* frame = design::FrameOf(name))
      geometry.translate(-frame->rect.left, -frame->rect.top);
    w->setGeometry(geometry);
    w->setFont(WindowFont(c.font));
    if (const design::Color* color = design::TextColor(name)) w->setStyleSheet(ColorStyle(*color));
    if (auto* button = qobject_cast<QPushButton*>(w); button && c.picture) {
      button->setIcon(DrawPicture(*c.picture));
      button->setIconSize(QSize(c.picture->grid, c.picture->grid));
    }
    if (c.hidden) w->setVisible(false);
  };
  auto caption = [](const char* name) { return QString::fromUtf8(DesignOf(name).caption); };
  auto label = [&](const char* name) {
    auto* l = new QLabel(caption(name), this);
    place(l, name);
    // Labels shrink or grow to fit their text instead of keeping the design's size.
    l->adjustSize();
    return l;
  };
  Label2 = label("Label2");
  Label6 = label("Label6");
  Label4 = label("Label4");
  Label5 = label("Label5");
  Label1 = label("Label1");

  MaskEdit1 = new QLineEdit(this);
  place(MaskEdit1, "MaskEdit1");
  // Hours: the first digit may stay blank; minutes: both digits; ":" is part of the text.
  // An unfilled position is a blank, on the screen too: Qt draws the mask's blank
  // character at all times, and with "_" a one-digit hour would show as "_8:30". The mask
  // takes the keys as EditTimeField does (tests/app/TimeFieldAgreementTest.cpp).
  MaskEdit1->setInputMask("09:99; ");
  MaskEdit1->setText(caption("MaskEdit1"));
  MaskEdit1->installEventFilter(this);
  // textEdited fires only on the user's edits, not on setText, so a change made through
  // setScheduledTimeText reaches FrontEnd only as timeFieldSet.
  connect(MaskEdit1, &QLineEdit::textEdited, this, [this] { frontEnd_->timeFieldTyped(); });

  CheckBox1 = new QCheckBox(caption("CheckBox1"), this);
  place(CheckBox1, "CheckBox1");
  CheckBox2 = new QCheckBox(caption("CheckBox2"), this);
  place(CheckBox2, "CheckBox2");

  BitBtn2 = new QPushButton(caption("BitBtn2"), this);
  place(BitBtn2, "BitBtn2");

  DataSource1 = new HistoryModel(this);
  DataSource1->setObjectName("DataSource1");
  DBGrid1 = new QTableView(this);
  place(DBGrid1, "DBGrid1");
  DBGrid1->setModel(DataSource1);
  DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DBGrid1->setSortingEnabled(false);
  DBGrid1->setShowGrid(true);
  DBGrid1->setTextElideMode(Qt::ElideNone);  // a classic grid clips its cells
  DBGrid1->horizontalHeader()->setSectionsClickable(false);
  DBGrid1->horizontalHeader()->setHighlightSections(false);
  DBGrid1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  DBGrid1->horizontalHeader()->setFont(WindowFont(design::kWindowFont));
  DBGrid1->verticalHeader()->setDefaultSectionSize(design::kGridRowHeight);
  DBGrid1->verticalHeader()->setFixedWidth(design::kRowIndicatorWidth);
  // The first column's width is set by the start-up sequence.
  for (std::size_t c = 0; c < design::kGridColumns.size(); ++c)
    DBGrid1->setColumnWidth(static_cast<int>(c), design::kGridColumns[c].width);

  ProgressBar1 = new QProgressBar(this);
  place(ProgressBar1, "ProgressBar1");
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  Label3 = label("Label3");

  BitBtn1 = new QPushButton(caption("BitBtn1"), this);
  place(BitBtn1, "BitBtn1");
  BitBtn3 = new QPushButton(caption("BitBtn3"), this);
  place(BitBtn3, "BitBtn3");

  GroupBox1 = new QGroupBox(caption("GroupBox1"), this);
  place(GroupBox1, "GroupBox1");
  ListBox2 = new QListWidget(GroupBox1);
  place(ListBox2, "ListBox2");
  ListBox2->setUniformItemSizes(true);

  ListBox1 = new QListWidget(this);
  place(ListBox1, "ListBox1");

  // The design's tab order: the order of its list.
  QWidget* previous = nullptr;
  // Labels and other controls that take no focus are skipped, as are names with no widget here;
  // each remaining pair is chained in list order.
  for (const design::Control& c : design::kControls) {
    auto* w = findChild<QWidget*>(c.name);
    if (!w || w->focusPolicy() == Qt::NoFocus) continue;
    if (previous) setTabOrder(previous, w);
    previous = w;
  }

  connect(BitBtn1, &QPushButton::clicked, this, &TForm3::BitBtn1Click);
  connect(BitBtn2, &QPushButton::clicked, this, &TForm3::BitBtn2Click);
  connect(BitBtn3, &QPushButton::clicked, this, &TForm3::BitBtn3Click);
}

// ---- operations ----

template <class F>
auto TForm3::onGui(F&& f) const -> decltype(f()) {
  using R = decltype(f());
  // The const getters still need a non-const receiver for invokeMethod.
  auto* self = const_cast<TForm3*>(this);
  // On the window's thread the call runs at once: a blocking queued call to its own thread would
  // wait for itself forever.
  if (QThread::currentThread() == thread()) return f();
  if constexpr (std::is_void_v<R>) {
    // The caller waits until the window's thread has run f, so every caller's capture of locals by
    // reference stays valid.
    QMetaObject::invokeMethod(self, std::forward<F>(f), Qt::BlockingQueuedConnection);
  } else {
    // R must be default-constructible; result is filled in on the window's thread before
    // invokeMethod returns.
    R result{};
    QMetaObject::invokeMethod(
        self, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
  }
}

void TForm3::waitForOperation() {
  // The state is checked again after connecting: an operation that ended between the two checks
  // emitted operationFinished before the loop could hear it, and exec would then never return.
  if (!operationInProgress()) return;
  QEventLoop loop;
  connect(this, &TForm3::operationFinished, &loop, &QEventLoop::quit);
  if (operationInProgress()) loop.exec();
}

// Queued without blocking: call runs later on the window's thread, and post returns at once.
void TForm3::post(std::function<void()> call) {
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TForm3::showErrorBox(const std::string& text) {
  const QString qtext = Q(text);
  onGui([this, &qtext] { presentErrorBox(qtext); });
}

void TForm3::operationStateChanged(bool running) {
  // Each name in kButtonsIdleOnly must name a child widget, since the lookup's result is used
  // without a check.
  for (const char* name : kButtonsIdleOnly) findChild<QWidget*>(name)->setEnabled(!running);
  // Only the change to idle emits, and that is the signal waitForOperation listens for.
  if (!running) emit operationFinished();
}

void TForm3::closeNow() {
  // closing_ lets closeEvent accept this close without asking FrontEnd.
  closing_ = true;
  close();
}

bool TForm3::askYesNo(const std::string& text) {
  const QString qtext = Q(text);
  return onGui([this, &qtext] { return presentQuestionBox(qtext); });
}

void TForm3::markTimeField(const std::string& notice) {
  const design::Color red = design::kInvalidTimeColor;
  // An empty notice clears the red text, and the empty tool tip below clears the tip as well.
  MaskEdit1->setStyleSheet(notice.empty() ? QString()
                                          : QString("QLineEdit { color: rgb(%1, %2, %3); }")
                                                .arg(red.red)
                                                .arg(red.green)
                                                .arg(red.blue));
  MaskEdit1->setToolTip(Q(notice));
}

void TForm3::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends a show event each time the window is shown again; the start-up sequence runs only on
  // the first.
  if (startedUp_) return;
  startedUp_ = true;
  FormShow();
}

void TForm3::closeEvent(QCloseEvent* event) {
  // Any close not started by closeNow goes to FrontEnd, which may refuse it; ignoring the event
  // keeps the window open.
  if (!closing_ && !frontEnd_->closeRequested()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm3::FormShow() {
  // The window is shown once the start-up sequence has ended.
  frontEnd_->FormShow();
  waitForOperation();
}

void TForm3::BitBtn1Click() { frontEnd_->BitBtn1Click(); }

void TForm3::BitBtn2Click() { frontEnd_->BitBtn2Click(); }

void TForm3::BitBtn3Click() { frontEnd_->BitBtn3Click(); }

void TForm3::Timer1Timer() { frontEnd_->Timer1Timer(); }

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
  if (watched == MaskEdit1) {
    // Return and keypad Enter both end an edit, as does leaving the field; the event is still
    // passed on, so the field handles it as usual.
    const bool enter = event->type() == QEvent::KeyPress &&
                       (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
                        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter);
    if (enter || event->type() == QEvent::FocusOut) frontEnd_->timeFieldEditEnded();
  }
  return QWidget::eventFilter(watched, event);
}

void TForm3::presentInfoBox(const QString& text) {
  QMessageBox box(QMessageBox::Information, Q(programTitle()), text, QMessageBox::Ok, this);
  box.exec();
}

void TForm3::presentErrorBox(const QString& text) {
  QMessageBox box(QMessageBox::Critical, Q(programTitle()), text, QMessageBox::Ok, this);
  box.exec();
}

bool TForm3::presentQuestionBox(const QString& text) {
  QMessageBox box(QMessageBox::Question, Q(programTitle()), text,
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName("QuestionBox");
  // The buttons get Portuguese texts, and No is the default, so a bare Enter answers no.
  box.button(QMessageBox::Yes)->setText("Sim");
  box.button(QMessageBox::No)->setText("Não");
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// ---- WindowPort ----

void TForm3::setStatus(const std::string& text) {
  // shown_ decides whether the text needs showing; when it does not, no call crosses to the
  // window's thread.
  if (!shown_.status(text)) return;
  onGui([&] {
    Label3->setText(Q(text));
    colourAlertMarks();
    Label3->adjustSize();
    // repaint draws at once instead of waiting for the event loop to get to it.
    Label3->repaint();
  });
}

void TForm3::setBackupAlert(const std::string& notice) {
  // shown_.alert is asked on the calling thread and gives a status text only when the label should
  // change; the mark colours are refreshed either way.
  const std::optional<std::string> status = shown_.alert(notice);
  onGui([&] {
    if (status) {
      Label3->setText(Q(*status));
      Label3->adjustSize();
    }
    colourAlertMarks();
  });
}

void TForm3::colourAlertMarks() {
  for (QLabel* label : {Label3, Label4, Label5}) {
    const std::string name = label->objectName().toStdString();
    const design::Color* color = design::TextColor(name, shown_.alertMarks(name));
    const QString style = color ? ColorStyle(*color) : QString();
    // The style sheet is set only when it differs, since each assignment makes Qt restyle the
    // label.
    if (label->styleSheet() != style) label->setStyleSheet(style);
  }
}

void TForm3::setProgress(int percent) {
  // Only values that shown_ passes on move the bar; the others skip the cross-thread call.
  const std::optional<int> shown = shown_.progress(percent);
  if (!shown) return;
  onGui([&] { ProgressBar1->setValue(*shown); });
}

void TForm3::clearLog() {
  onGui([&] { ListBox2->clear(); });
}

void TForm3::appendLog(const std::string& line) {
  onGui([&] {
    ListBox2->addItem(Q(line));
    // Drawn at once, so each log line appears as soon as it is added.
    ListBox2->repaint();
  });
}

void TForm3::replaceLog(const std::vector<std::string>& lines) {
  onGui([&] {
    ListBox2->clear();
    for (const std::string& l : lines) ListBox2->addItem(Q(l));
  });
}

void TForm3::setLastBackup(const std::string& date, const std::string& time) {
  onGui([&] {
    Label4->setText(Q(date));
    Label4->adjustSize();
    Label5->setText(Q(time));
    Label5->adjustSize();
  });
}

std::string TForm3::lastBackupDate() const {
  // Reads go through onGui as well: the text is fetched on the window's thread and copied back to
  // the caller.
  return onGui([&] { return Label4->text().toStdString(); });
}

std::string TForm3::lastBackupTime() const {
  return onGui([&] { return Label5->text().toStdString(); });
}

void TForm3::setHistory(const std::vector<HistoryRow>& rows) {
  onGui([&] { DataSource1->setRows(rows); });
}

void TForm3::setCompanyLabel(const std::string& text) {
  onGui([&] {
    Label2->setText(Q(text));
    Label2->adjustSize();
  });
}

void TForm3::setCaption(const std::string& text) {
  onGui([&] { setWindowTitle(Q(text)); });
}

void TForm3::setFirstColumnWidth(int pixels) {
  onGui([&] { DBGrid1->setColumnWidth(0, pixels); });
}

bool TForm3::backupEnabled() const {
  return onGui([&] { return CheckBox1->isChecked(); });
}

void TForm3::setBackupEnabled(bool checked) {
  onGui([&] { CheckBox1->setChecked(checked); });
}

bool TForm3::alertEnabled() const {
  return onGui([&] { return CheckBox2->isChecked(); });
}

void TForm3::setAlertEnabled(bool checked) {
  onGui([&] { CheckBox2->setChecked(checked); });
}

std::string TForm3::scheduledTimeText() const {
  // The field's text: an unfilled position is a blank, ":" stays in place.
  return onGui([&] { return MaskEdit1->displayText().toStdString(); });
}

void TForm3::setScheduledTimeText(const std::string& text) {
  onGui([&] {
    // Scheduler::FieldText shapes the text for the mask, and FrontEnd hears of the change within
    // the same call, because setText does not emit textEdited.
    MaskEdit1->setText(Q(Scheduler::FieldText(text)));
    frontEnd_->timeFieldSet();
  });
}

void TForm3::showInfo(const std::string& text) {
  const QString qtext = Q(text);
  onGui([&] { presentInfoBox(qtext); });
}

void TForm3::processMessages() {
  // The operations run off the window's thread, so the window handles its events all
  // along; on the window's own thread this lets pending events through once.
  if (QThread::currentThread() == thread()) QCoreApplication::processEvents();
}

void TForm3::closeWindow() {
  // The window closes once the operation that asked for it has ended.
  frontEnd_->closeWhenIdle();
}

}  // namespace mirevo
