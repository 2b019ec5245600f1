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

namespace mirevo {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A control's place and size in the design.
QRect DesignGeometry(const char* name) {
  for (const auto& c : design::kControls)
    if (std::string_view(c.name) == name)
      return QRect(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
  return {};
}

QString ColorStyle(design::Color c) {
  return QString("color: rgb(%1, %2, %3);").arg(c.red).arg(c.green).arg(c.blue);
}

QFont WindowFont(int pixelSize = 11, bool bold = false) {
  // Segoe UI where it exists; elsewhere a face of close metrics.
  QFont f;
  f.setFamilies({"Segoe UI", "Liberation Sans", "Arial"});
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  return f;
}

// The buttons' pictures, drawn here: a cloud with an upward arrow, a diskette, a globe.
QIcon CloudPicture() {
  QPixmap pm(24, 24);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(90, 150, 220));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(2, 9, 10, 10));
  p.drawEllipse(QRectF(7, 4, 12, 12));
  p.drawEllipse(QRectF(12, 9, 10, 10));
  p.drawRect(QRectF(7, 13, 10, 6));
  p.setBrush(Qt::white);
  QPainterPath arrow;
  arrow.moveTo(12, 7);
  arrow.lineTo(16.5, 12);
  arrow.lineTo(13.5, 12);
  arrow.lineTo(13.5, 17);
  arrow.lineTo(10.5, 17);
  arrow.lineTo(10.5, 12);
  arrow.lineTo(7.5, 12);
  arrow.closeSubpath();
  p.drawPath(arrow);
  return QIcon(pm);
}

QIcon DiskettePicture() {
  QPixmap pm(24, 24);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(QColor(20, 40, 90));
  p.setBrush(QColor(40, 80, 160));
  p.drawRect(3, 3, 18, 18);
  p.setBrush(QColor(220, 220, 220));
  p.drawRect(7, 3, 10, 6);
  p.setBrush(Qt::white);
  p.drawRect(6, 13, 12, 8);
  return QIcon(pm);
}

QIcon GlobePicture() {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(20, 70, 140));
  p.setBrush(QColor(80, 150, 230));
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
  p.drawEllipse(QRectF(5, 1.5, 6, 13));
  p.setPen(QPen(QColor(30, 160, 60), 2));
  p.drawArc(QRectF(0.5, 0.5, 15, 15), 30 * 16, 60 * 16);
  p.drawArc(QRectF(0.5, 0.5, 15, 15), 210 * 16, 60 * 16);
  return QIcon(pm);
}

}  // namespace

TForm3::TForm3(QWidget* parent) : TForm3(Options{}, parent) {}

TForm3::TForm3(Options options, QWidget* parent) : QWidget(parent) {
  FrontEndHost& host = *this;
  frontEnd_ = std::make_unique<FrontEnd>(*this, host, std::move(options));
  buildControls();
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(300);
  connect(Timer1, &QTimer::timeout, this, &TForm3::Timer1Timer);
  Timer1->start();
}

TForm3::~TForm3() {
  Timer1->stop();
  waitForOperation();
}

void TForm3::buildControls() {
  setObjectName("Form3");
  setWindowTitle("Sistema de backup");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFont(WindowFont());
  resize(design::kClientWidth, design::kClientHeight);
  setAutoFillBackground(true);
  setPalette(QApplication::palette());  // the system's button-face colour

  auto label = [this](const char* name, const QString& text) {
    auto* l = new QLabel(text, this);
    l->setObjectName(name);
    l->setGeometry(DesignGeometry(name));
    return l;
  };
  Label2 = label("Label2", "Label2");
  Label2->setFont(WindowFont(16, true));
  Label2->adjustSize();
  Label6 = label("Label6", QString::fromUtf8("Último backup realizado"));
  Label6->setFont(WindowFont(11, true));
  Label6->setStyleSheet(ColorStyle(design::kHeadingColor));
  Label6->adjustSize();
  Label4 = label("Label4", "Data");
  Label5 = label("Label5", "Hora");
  Label1 = label("Label1", "Hora backup");
  Label1->setFont(WindowFont(11, true));
  Label1->adjustSize();

  MaskEdit1 = new QLineEdit(this);
  MaskEdit1->setObjectName("MaskEdit1");
  MaskEdit1->setGeometry(DesignGeometry("MaskEdit1"));
  // Hours: the first digit may stay blank; minutes: both digits; ":" is part of the text.
  // An unfilled position is a blank, on the screen too: Qt draws the mask's blank
  // character at all times, and with "_" a one-digit hour would show as "_8:30".
  MaskEdit1->setInputMask("09:99; ");
  MaskEdit1->setText("");
  MaskEdit1->installEventFilter(this);
  connect(MaskEdit1, &QLineEdit::textEdited, this, [this] { timeBeingEdited_ = true; });

  CheckBox1 = new QCheckBox("Ativar backup", this);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->setGeometry(DesignGeometry("CheckBox1"));
  CheckBox1->setFont(WindowFont(11, true));
  CheckBox2 = new QCheckBox(QString::fromUtf8("Alerta backup não realizado em 7 dias"), this);
  CheckBox2->setObjectName("CheckBox2");
  CheckBox2->setGeometry(DesignGeometry("CheckBox2"));

  BitBtn2 = new QPushButton(this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setGeometry(DesignGeometry("BitBtn2"));
  BitBtn2->setIcon(DiskettePicture());
  BitBtn2->setIconSize(QSize(24, 24));

  DataSource1 = new HistoryModel(this);
  DataSource1->setObjectName("DataSource1");
  DBGrid1 = new QTableView(this);
  DBGrid1->setObjectName("DBGrid1");
  DBGrid1->setGeometry(DesignGeometry("DBGrid1"));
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
  DBGrid1->horizontalHeader()->setFont(WindowFont());
  DBGrid1->verticalHeader()->setDefaultSectionSize(18);
  DBGrid1->verticalHeader()->setFixedWidth(design::kRowIndicatorWidth);
  // The first column's width is set by the start-up sequence.
  for (std::size_t c = 0; c < design::kGridColumns.size(); ++c)
    DBGrid1->setColumnWidth(static_cast<int>(c), design::kGridColumns[c].width);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(DesignGeometry("ProgressBar1"));
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  Label3 = label("Label3", "Status...");
  Label3->setFont(WindowFont(13, true));
  Label3->setStyleSheet(ColorStyle(design::kStatusColor));
  Label3->adjustSize();

  BitBtn1 = new QPushButton(QString::fromUtf8("Forçar Backup"), this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(DesignGeometry("BitBtn1"));
  BitBtn1->setIcon(CloudPicture());
  BitBtn1->setIconSize(QSize(24, 24));

  BitBtn3 = new QPushButton("Atualizar", this);
  BitBtn3->setObjectName("BitBtn3");
  BitBtn3->setGeometry(DesignGeometry("BitBtn3"));
  BitBtn3->setIcon(GlobePicture());
  BitBtn3->setIconSize(QSize(16, 16));

  GroupBox1 = new QGroupBox("Arquivo Log", this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(DesignGeometry("GroupBox1"));
  ListBox2 = new QListWidget(GroupBox1);
  ListBox2->setObjectName("ListBox2");
  // Inside its frame: the design's place less the frame's.
  ListBox2->setGeometry(
      DesignGeometry("ListBox2").translated(-DesignGeometry("GroupBox1").topLeft()));
  ListBox2->setUniformItemSizes(true);

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setGeometry(DesignGeometry("ListBox1"));
  ListBox1->setVisible(false);

  // Tab order of the design.
  QWidget* order[] = {MaskEdit1, CheckBox1,    BitBtn1, BitBtn2,   DBGrid1,
                      ListBox1,  ProgressBar1, BitBtn3, CheckBox2, GroupBox1};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  connect(BitBtn1, &QPushButton::clicked, this, &TForm3::BitBtn1Click);
  connect(BitBtn2, &QPushButton::clicked, this, &TForm3::BitBtn2Click);
  connect(BitBtn3, &QPushButton::clicked, this, &TForm3::BitBtn3Click);
}

// ---- operations ----

template <class F>
auto TForm3::onGui(F&& f) const -> decltype(f()) {
  using R = decltype(f());
  auto* self = const_cast<TForm3*>(this);
  if (QThread::currentThread() == thread()) return f();
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(self, std::forward<F>(f), Qt::BlockingQueuedConnection);
  } else {
    R result{};
    QMetaObject::invokeMethod(
        self, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
  }
}

void TForm3::waitForOperation() {
  if (!operationInProgress()) return;
  QEventLoop loop;
  connect(this, &TForm3::operationFinished, &loop, &QEventLoop::quit);
  if (operationInProgress()) loop.exec();
}

void TForm3::post(std::function<void()> call) {
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TForm3::showErrorBox(const std::string& text) {
  const QString qtext = Q(text);
  onGui([this, &qtext] { presentErrorBox(qtext); });
}

void TForm3::operationStateChanged(bool running) {
  // While an operation is under way, nothing else may touch the connection or the files.
  BitBtn1->setEnabled(!running);
  BitBtn2->setEnabled(!running);
  BitBtn3->setEnabled(!running);
  if (!running) emit operationFinished();
}

void TForm3::closeNow() {
  closing_ = true;
  close();
}

bool TForm3::askYesNo(const std::string& text) {
  const QString qtext = Q(text);
  return onGui([this, &qtext] { return presentQuestionBox(qtext); });
}

void TForm3::markTimeField(const std::string& notice) {
  MaskEdit1->setStyleSheet(notice.empty() ? "" : "QLineEdit { color: rgb(200, 0, 0); }");
  MaskEdit1->setToolTip(Q(notice));
}

void TForm3::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TForm3::closeEvent(QCloseEvent* event) {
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

void TForm3::BitBtn2Click() {
  if (operationInProgress()) return;
  finishTimeEdit();  // what is saved is what the field shows
  frontEnd_->BitBtn2Click();
  waitForOperation();
}

void TForm3::BitBtn3Click() { frontEnd_->BitBtn3Click(); }

void TForm3::Timer1Timer() { frontEnd_->Timer1Timer(timeBeingEdited_); }

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
  if (watched == MaskEdit1) {
    const bool enter = event->type() == QEvent::KeyPress &&
                       (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
                        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter);
    if (enter || event->type() == QEvent::FocusOut) finishTimeEdit();
  }
  return QWidget::eventFilter(watched, event);
}

void TForm3::finishTimeEdit() {
  // A lone hour digit typed first stands before its blank ("8 :30"); the field shows the
  // hour right-aligned, as it shows a saved one.
  const QString shown = Q(Scheduler::FieldText(scheduledTimeText()));
  if (MaskEdit1->displayText() != shown) MaskEdit1->setText(shown);
  timeBeingEdited_ = false;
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
  box.button(QMessageBox::Yes)->setText("Sim");
  box.button(QMessageBox::No)->setText("Não");
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// ---- WindowPort ----

void TForm3::setStatus(const std::string& text) {
  // A transfer reports every 32 KiB; the same text again changes nothing on the screen.
  {
    std::lock_guard<std::mutex> lock(shownMutex_);
    if (text == shownStatus_) return;
    shownStatus_ = text;
  }
  onGui([&] {
    Label3->setText(Q(text));
    Label3->adjustSize();
    Label3->repaint();
  });
}

void TForm3::setProgress(int percent) {
  if (shownProgress_.exchange(percent) == percent) return;
  onGui([&] { ProgressBar1->setValue(std::clamp(percent, 0, 100)); });
}

void TForm3::clearLog() {
  onGui([&] { ListBox2->clear(); });
}

void TForm3::appendLog(const std::string& line) {
  onGui([&] {
    ListBox2->addItem(Q(line));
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
    MaskEdit1->setText(Q(Scheduler::FieldText(text)));
    timeBeingEdited_ = false;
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
