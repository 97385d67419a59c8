// A run owns the window: the immediate repaint handles no input, timer or close request;
// clicks and key presses made during a run are dropped when it ends; a close request waits for
// the run's end; the plain message boxes are modal to nothing.
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "platform/vcl.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

class OwningTest : public StationTest {
 protected:
  // A real click (press and release) and a space key on START, as the window system queues
  // them.
  static void QueueClickAndKey() {
    QWidget* button = Form1->Button1->Widget();
    const QPointF centre(button->width() / 2.0, button->height() / 2.0);
    const QPointF global = button->mapToGlobal(centre);
    QCoreApplication::postEvent(
        button, new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        button, new QMouseEvent(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        button, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "));
    QCoreApplication::postEvent(
        button, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " "));
  }
  int Records() {
    const std::string report = ReadBytes(dir_ / "RepOsm12992.txt");
    return static_cast<int>(std::count(report.begin(), report.end(), '\0'));
  }
};

TEST_F(OwningTest, TheImmediateRepaintHandlesNothingButPaint) {
  PrepareStation(300);
  Start();
  bool timer_fired = false;
  QTimer::singleShot(0, [&] { timer_fired = true; });
  QueueClickAndKey();
  Form1->Update();
  EXPECT_FALSE(timer_fired);
  EXPECT_EQ(Form1->Label1->Caption(), "READY");  // the queued click did not start a run
  QCoreApplication::processEvents();
  EXPECT_TRUE(timer_fired);
}

TEST_F(OwningTest, InputMadeDuringARunIsDroppedInputAfterItCounts) {
  PrepareStation(300);
  Start();
  int repaints = 0;
  Form1->AfterUpdate = [&] {
    if (++repaints == 1) QueueClickAndKey();  // while WORKING shows
  };
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
  QCoreApplication::processEvents();
  // No second run: one record, one number used.
  EXPECT_EQ(Records(), 1);
  EXPECT_EQ(SettingInt("Counter"), 58);
  const int repaints_of_one_run = repaints;

  // A click made after the run has ended starts the next one.
  Form1->AfterUpdate = [&] { ++repaints; };
  QueueClickAndKey();
  QCoreApplication::processEvents();
  EXPECT_GT(repaints, repaints_of_one_run);
  // The click starts a second run of the same module; the key press still queued behind it
  // is input of that run's time, and dropped with it.
  EXPECT_EQ(Records(), 2);
  EXPECT_EQ(SettingInt("Counter"), 58);
}

TEST_F(OwningTest, ACloseRequestDuringARunWaitsForItsEnd) {
  PrepareStation(300);
  Start();
  std::vector<bool> visible_at_repaint;
  Form1->AfterUpdate = [&] {
    if (visible_at_repaint.empty()) Form1->Widget()->close();
    visible_at_repaint.push_back(Form1->Widget()->isVisible());
  };
  PressStart();
  EXPECT_EQ(visible_at_repaint, std::vector<bool>(visible_at_repaint.size(), true));
  EXPECT_GE(visible_at_repaint.size(), 4u);
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
  EXPECT_EQ(SettingInt("Counter"), 58);
  EXPECT_EQ(Records(), 1);
  // Then it takes effect.
  EXPECT_FALSE(Form1->Widget()->isVisible());
}

// The plain boxes have no owner and are modal to nothing; the application's box is modal.
TEST_F(OwningTest, PlainBoxesAreModalToNothing) {
  PrepareStation(300);
  Start();
  platform::SetMessageBoxHandler(nullptr);  // the real dialogs
  struct Seen {
    bool found = false;
    Qt::WindowModality modality = Qt::NonModal;
    bool any_modal = false;
    bool main_enabled = false;
  };
  auto answer_when_shown = [](Seen* seen) {
    QTimer::singleShot(50, [seen] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        seen->found = true;
        seen->modality = box->windowModality();
        seen->any_modal = QApplication::activeModalWidget() != nullptr;
        seen->main_enabled = Form1->Widget()->isEnabled();
        box->button(QMessageBox::Ok)->click();
      }
    });
  };
  Seen plain, application;
  answer_when_shown(&plain);
  platform::MessageBoxA(nullptr, "Cannot open the file", "Error", platform::MB_OKCANCEL);
  answer_when_shown(&application);
  vcl::Application->MessageBox("Software Initialisation error !!!", "Updater",
                               platform::MB_OK | platform::MB_ICONEXCLAMATION);
  ASSERT_TRUE(plain.found);
  EXPECT_EQ(plain.modality, Qt::NonModal);
  EXPECT_FALSE(plain.any_modal);
  EXPECT_TRUE(plain.main_enabled);
  ASSERT_TRUE(application.found);
  EXPECT_EQ(application.modality, Qt::ApplicationModal);
  EXPECT_TRUE(application.any_modal);
}

}  // namespace
}  // namespace station_test
