#include "platform/messages.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>

namespace platform {

namespace {
MessageBoxHandler g_handler;

int ShowDialog(const MessageBoxRequest& request) {
  QMessageBox box;
  box.setText(QString::fromStdString(request.text));
  box.setWindowTitle(QString::fromStdString(request.caption));
  const unsigned icon = request.flags & 0xF0;
  box.setIcon(icon == MB_ICONEXCLAMATION ? QMessageBox::Warning
              : icon == MB_ICONHAND      ? QMessageBox::Critical
                                         : QMessageBox::NoIcon);
  if ((request.flags & 0x0F) == MB_OKCANCEL) {
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  box.setObjectName(request.application_owned ? "applicationMessageBox" : "plainMessageBox");
  if (request.application_owned) {
    // The application's box disables the program's other windows.
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Cancel ? IDCANCEL : IDOK;
  }
  // The plain box has no owner and is modal to nothing: the windows behind it stay enabled.
  // Its own loop runs until it is answered.
  box.setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  box.show();
  loop.exec();
  return box.standardButton(box.clickedButton()) == QMessageBox::Cancel ? IDCANCEL : IDOK;
}
}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  MessageBoxHandler previous = std::move(g_handler);
  g_handler = std::move(handler);
  return previous;
}

int MessageBoxA(void*, const char* text, const char* caption, unsigned flags) {
  return ShowMessageBox(
      {text != nullptr ? text : "", caption != nullptr ? caption : "", flags, false});
}

int ShowMessageBox(const MessageBoxRequest& request) {
  if (g_handler) return g_handler(request);
  return ShowDialog(request);
}

}  // namespace platform
