#include "platform/vcl.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "platform/messages.h"

namespace vcl {

TApplication* Application = nullptr;

namespace {

QColor ToQColor(TColor c) { return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }
TColor FromQColor(const QColor& c) {
  return (static_cast<TColor>(c.red()) << 16) | (static_cast<TColor>(c.green()) << 8) |
         static_cast<TColor>(c.blue());
}

// Runs fn on the form and each of its controls that carry the dynamic property `name`.
template <typename Fn>
void ForEachWithProperty(QWidget* root, const char* name, Fn fn) {
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    const QVariant value = w->property(name);
    if (value.isValid()) fn(w, value);
  }
}

// Fonts of the form resource carry their character height in pixels as the property
// "fontHeight"; the window's density is taken as the designed one. Colours are the property
// "Color", as "#RRGGBB".
void ApplyResourceProperties(QWidget* root) {
  ForEachWithProperty(root, "fontHeight", [](QWidget* w, const QVariant& height) {
    QFont font = w->font();
    font.setPixelSize(height.toInt());
    w->setFont(font);
  });
  ForEachWithProperty(root, "Color", [](QWidget* w, const QVariant& color) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, QColor(color.toString()));
    w->setPalette(palette);
    w->setAutoFillBackground(true);
  });
}

}  // namespace

// Stands between the window system and the forms: holds back close requests while a handler
// owns the window, and drops the input made meanwhile.
class InputGate : public QObject {
 public:
  explicit InputGate(TApplication* app) : app_(app) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::Wheel:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        return app_->discarding_;
      case QEvent::Show:
        if (app_->first_shown_ && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow()) {
          // Once the show has been handled: the window is with the window system then.
          QTimer::singleShot(0, [shown = std::move(app_->first_shown_)] { shown(); });
          app_->first_shown_ = nullptr;
        }
        return false;
      case QEvent::Close:
        if (app_->Busy() && watched->isWidgetType()) {
          QWidget* widget = static_cast<QWidget*>(watched);
          if (widget->isWindow() && widget->property("vclForm").toBool()) {
            event->ignore();
            app_->close_pending_.push_back(widget);
            return true;
          }
        }
        return false;
      default:
        return false;
    }
  }

 private:
  TApplication* app_;
};

TColor TControl::Color() const { return FromQColor(widget_->palette().color(QPalette::Window)); }

void TControl::SetColor(TColor color) {
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::Window, ToQColor(color));
  widget_->setPalette(palette);
  widget_->setAutoFillBackground(true);
}

bool TControl::Visible() const { return !widget_->isHidden(); }
void TControl::SetVisible(bool visible) { widget_->setVisible(visible); }
int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }

TButton::TButton(QWidget* widget) : TControl(widget) {
  QObject::connect(static_cast<QPushButton*>(widget), &QPushButton::clicked, [this] {
    if (OnClick) {
      auto handler = OnClick;
      Application->RunOwningTheWindow([this, handler] { handler(this); });
    }
  });
}

bool TButton::Enabled() const { return widget_->isEnabled(); }
void TButton::SetEnabled(bool enabled) { widget_->setEnabled(enabled); }
std::string TButton::Caption() const {
  return static_cast<QPushButton*>(widget_)->text().toStdString();
}
void TButton::Click() {
  if (Enabled()) static_cast<QPushButton*>(widget_)->click();
}

TLabel::TLabel(QWidget* widget) : TControl(widget) {
  widget_->setAutoFillBackground(true);
  widget_->adjustSize();
}

std::string TLabel::Caption() const { return static_cast<QLabel*>(widget_)->text().toStdString(); }

void TLabel::SetCaption(const std::string& caption) {
  static_cast<QLabel*>(widget_)->setText(QString::fromStdString(caption));
  widget_->adjustSize();
}

TForm::TForm(const FormResource& resource) : TControl(new QWidget(nullptr)) {
  widget_->setObjectName(resource.name);
  widget_->setProperty("vclForm", true);
  resource.build(widget_);
  ApplyResourceProperties(widget_);
  // The designed position.
  const QVariant left = widget_->property("designLeft");
  const QVariant top = widget_->property("designTop");
  if (left.isValid() && top.isValid()) widget_->move(left.toInt(), top.toInt());
  widget_->setAutoFillBackground(true);
}

TForm::~TForm() { delete widget_; }

std::string TForm::Caption() const { return widget_->windowTitle().toStdString(); }

void TForm::SetCaption(const std::string& caption) {
  widget_->setWindowTitle(QString::fromStdString(caption));
}
void TForm::MoveTo(int left, int top) { widget_->move(left, top); }

void TForm::Show() { widget_->show(); }

void TForm::Update() {
  if (!widget_->isVisible()) return;
  // Paints into the window and flushes it to the screen at once, without running the event
  // loop: no queued click, key, timer or close request is handled here.
  widget_->repaint();
  if (AfterUpdate) AfterUpdate();
}

template <typename T>
T* TForm::Bind(const char* name) {
  QWidget* child = widget_->findChild<QWidget*>(name);
  if (child == nullptr) throw Exception(std::string("control not found in form resource: ") + name);
  auto control = std::make_unique<T>(child);
  T* raw = control.get();
  controls_.push_back(std::move(control));
  return raw;
}

TButton* TForm::FindButton(const char* name) { return Bind<TButton>(name); }
TLabel* TForm::FindLabel(const char* name) { return Bind<TLabel>(name); }
TPanel* TForm::FindPanel(const char* name) { return Bind<TPanel>(name); }

TApplication::TApplication(int& argc, char** argv) : argc_(argc), argv_(argv) {
  Application = this;
}

TApplication::~TApplication() {
  if (gate_ && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeEventFilter(gate_.get());
  }
  gate_.reset();
  forms_.clear();
  app_.reset();
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
  if (QApplication::instance() == nullptr) {
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  if (!gate_) {
    gate_ = std::make_unique<InputGate>(this);
    QCoreApplication::instance()->installEventFilter(gate_.get());
  }
  // One look everywhere, whatever the desktop.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
}

void TApplication::Run() {
  TForm* main = MainForm();
  if (main == nullptr) return;
  main->Show();
  QApplication::exec();
}

void TApplication::OnFirstWindowShown(std::function<void()> shown) {
  first_shown_ = std::move(shown);
}

void TApplication::ShowException(const std::exception& e) {
  platform::ShowMessageBox({e.what(), "Error", platform::MB_OK | platform::MB_ICONHAND, true});
}

int TApplication::MessageBox(const char* text, const char* caption, unsigned flags) {
  return platform::ShowMessageBox({text, caption, flags, true});
}

void TApplication::RunOwningTheWindow(const std::function<void()>& handler) {
  ++busy_;
  Guarded(handler);
  if (--busy_ > 0) return;
  // Everything the window system holds from before this moment is fetched and handled now,
  // its clicks and key presses dropped: they were made while the handler owned the window.
  discarding_ = true;
  QApplication::sync();
  discarding_ = false;
  // A close asked for meanwhile takes effect now that the handler has ended.
  std::vector<QWidget*> pending;
  pending.swap(close_pending_);
  for (QWidget* widget : pending) {
    for (const auto& form : forms_) {
      if (form->Widget() == widget) widget->close();
    }
  }
}

void TApplication::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

}  // namespace vcl
